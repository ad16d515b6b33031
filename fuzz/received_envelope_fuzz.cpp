// SPDX-License-Identifier: MIT
// A message as it lies in a channel's library inbox, from any sender: any
// bytes, envelope or not, read with KXRecvData and KXRecvDataInfo into
// buffers of any length (exactly that large, so that the sanitizer sees any
// byte beyond them). The body, the sender record and the padding must be
// what the message and the call say; a confirmation goes, once, only where
// the envelope asks for one and to a host of this machine's own.
//
// A child process holds the channel's relay window and answers every
// acknowledgement; this process holds the relay inboxes of a few
// confirmation channels (the fuzzer finds their numbers; more would make
// every window lookup slower). The 200 ms sleeps between
// write attempts to a missing host are skipped; names and addresses are
// resolved and written to for real, which is why the target runs only in a
// network namespace without interfaces other than loopback.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "channels.h"
#include "envelope.h"
#include "fuzz_support.h"
#include "kxcall.h"
#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"

namespace {

constexpr const char* kTarget = "received_envelope_fuzz";
constexpr int32_t kChannel = 5;
constexpr int32_t kConfirmationSize = 2 * kxlib::kEnvelopeSize;

constexpr std::array<int32_t, 8> kConfirmChannels = {1, 7, 100, 101, 102, 200, 254, 255};
std::array<int32_t, 256> g_relay_inboxes{};  // by channel; 0: not held
std::array<std::byte, kxlib::kSendBufferSize + 1> g_read;

// The relay window of the channel, in a child that answers every sent
// message with 0 (taken) and ends with this process.
void StartRelayWindow() {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) kxfuzz::fail(kTarget, "cannot fork the relay window");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    const plat::WindowHandle window = plat::window_create("PelmW005");
    if (window == 0) _exit(1);
    pollfd watched{plat::window_descriptor(window), POLLIN, 0};
    for (;;) {
      if (poll(&watched, 1, -1) < 0 && errno != EINTR) _exit(1);
      plat::WindowMessage m;
      while (plat::window_take(window, &m)) {
        if (m.sent) plat::window_reply(window, m, 0);
      }
    }
  }
  for (int i = 0; i < 500 && plat::window_find("PelmW005") == 0; ++i) plat::sleep_ms(10);
  if (plat::window_find("PelmW005") == 0) kxfuzz::fail(kTarget, "the relay window did not appear");
}

std::string_view FieldText(std::span<const std::byte> message, kxlib::EnvelopeField field) {
  const char* text = reinterpret_cast<const char*>(message.data()) + field.offset;
  return {text, ::strnlen(text, static_cast<std::size_t>(field.width))};
}

bool Padded(const char* field, std::size_t width, std::string_view text, char fill) {
  const std::size_t copied = std::min(text.size(), width);
  if (std::memcmp(field, text.data(), copied) != 0) return false;
  for (std::size_t i = copied; i < width; ++i) {
    if (field[i] != fill) return false;
  }
  return true;
}

bool IsHostText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// How long a confirmation sent from a helper may take: the lookup's bound
// (ten attempts of 200 ms) and room for a busy machine.
constexpr int64_t kDetachedConfirmationUs = 4'000'000;

int Drain(int32_t inbox, int32_t* last_size) {
  int messages = 0;
  int32_t n;
  while ((n = MailslotRead(inbox, g_read.data(), static_cast<int32_t>(g_read.size()))) > 0) {
    *last_size = n;
    ++messages;
  }
  return messages;
}

}  // namespace

// The retry sleep between attempts at opening a write target costs nothing
// here; every other sleep (the fuzzer's own among them) is kept.
extern "C" int nanosleep(const timespec* requested, timespec* remaining) {
  if (requested && requested->tv_sec == 0 && requested->tv_nsec == kWriteOpenRetryMs * 1000000L) return 0;
  return static_cast<int>(syscall(SYS_nanosleep, requested, remaining));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::require_isolated_network(kTarget);
  StartRelayWindow();
  for (int32_t channel : kConfirmChannels) {
    g_relay_inboxes[channel] = MailslotCreate(kx::RelayInboxName(channel).c_str());
    if (g_relay_inboxes[channel] <= 0) kxfuzz::fail(kTarget, "cannot create the relay inboxes");
  }
  const int32_t library_inbox = MailslotCreate("PelmS005");
  if (library_inbox <= 0) kxfuzz::fail(kTarget, "cannot create the library inbox");
  kxlib::Channel(kChannel) = {1, library_inbox};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A confirmation that an earlier input handed to a helper process (a host
  // the resolver did not answer at once) may land now: it is that input's,
  // not this one's.
  for (int32_t channel : kConfirmChannels) {
    int32_t stale_size = 0;
    Drain(g_relay_inboxes[channel], &stale_size);
  }
  kxfuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  const bool with_record = flags & 1;
  // Also lengths below zero, which must change nothing.
  const int32_t length = static_cast<int16_t>(input.u16());
  const char fill = static_cast<char>(input.byte());
  kxlib::SetOsKind(flags & 2 ? 2 : 1);
  const auto message = input.rest();

  if (!message.empty() &&
      MailslotWriteLocal("PelmS005", message.data(), static_cast<int32_t>(message.size())) !=
          static_cast<int32_t>(message.size())) {
    return 0;  // too large for an inbox: nothing to read
  }
  const std::size_t capacity = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::unique_ptr<char[]> buffer(new char[capacity + (capacity == 0)]);
  std::unique_ptr<char[]> record(new char[KX_RECVINFO_SIZE]);
  std::memset(record.get(), 0x11, KX_RECVINFO_SIZE);
  const int32_t received = with_record ? KXRecvDataInfo(kChannel, buffer.get(), length, &fill, record.get())
                                       : KXRecvData(kChannel, buffer.get(), length, &fill);

  const auto total = static_cast<int32_t>(message.size());
  // A negative length is refused before anything is read.
  int32_t expected = length < 0 ? -1 : 0;
  if (!message.empty() && length >= 0) {
    expected = total < kxlib::kEnvelopeSize ? -1 : std::min(total - kxlib::kEnvelopeSize, length);
  }
  if (received != expected) kxfuzz::fail(kTarget, "the call returned another length than the message holds");
  if (length < 0 && !message.empty()) {
    // The refused call left the message where it was: the next input finds
    // the inbox empty.
    static std::array<char, kxlib::kEnvelopeSize + KX_BODY_MAX_LOCAL> drain;
    const int32_t drained = KXRecvData(kChannel, drain.data(), static_cast<int32_t>(drain.size()), &fill);
    if (drained < 0 && total >= kxlib::kEnvelopeSize) kxfuzz::fail(kTarget, "a refused call lost the message");
    return 0;
  }

  if (received > 0) {
    const auto body = message.subspan(kxlib::kEnvelopeSize);
    if (std::memcmp(buffer.get(), body.data(), static_cast<std::size_t>(received)) != 0) {
      kxfuzz::fail(kTarget, "the body was not copied as sent");
    }
    for (int32_t i = received; i < length; ++i) {
      if (buffer[i] != fill) kxfuzz::fail(kTarget, "the buffer beyond the body is not filled");
    }
    if (with_record &&
        (!Padded(record.get(), KX_RECVINFO_TIME, FieldText(message, kxlib::kTimeField), fill) ||
         !Padded(record.get() + KX_RECVINFO_TIME, KX_RECVINFO_IP, FieldText(message, kxlib::kIpField), fill) ||
         !Padded(record.get() + KX_RECVINFO_TIME + KX_RECVINFO_IP, KX_RECVINFO_HOSTNAME,
                 FieldText(message, kxlib::kHostNameField), fill))) {
      kxfuzz::fail(kTarget, "the sender record does not hold the envelope's texts");
    }
  }

  // A confirmation only for a message delivered, to a channel of this
  // machine when the envelope names one, once, and as a whole envelope.
  // Only the channel named can receive it; no other inbox is looked at.
  if (total >= kxlib::kEnvelopeSize) {
    const int32_t confirm = kxlib::LoadInt32(message.subspan(static_cast<std::size_t>(kxlib::kConfirmChannelField.offset), 4));
    const int32_t sender_kind =
        kxlib::LoadInt32(message.subspan(static_cast<std::size_t>(kxlib::kSenderOsKindField.offset), 4));
    const auto host = FieldText(message, kxlib::OsKind() == 1 || sender_kind == 1 ? kxlib::kHostNameField : kxlib::kIpField);
    std::array<char, 64> text{};
    std::memcpy(text.data(), host.data(), host.size());
    // This machine: named as such, or a name or address form (127.000.1)
    // that resolves to one of its addresses.
    bool local = IsHostText(host) && plat::host_is_this_machine(text.data());
    uint32_t address = 0;
    if (!local && IsHostText(host) && plat::host_resolve_ipv4(text.data(), &address)) {
      std::array<char, 16> resolved;
      plat::ipv4_text(address, resolved);
      local = plat::host_is_this_machine(resolved.data());
    }
    const bool wanted = received > 0 && local;
    if (confirm >= 1 && confirm <= 255 && g_relay_inboxes[confirm] > 0) {
      int32_t last_size = 0;
      int arrived = Drain(g_relay_inboxes[confirm], &last_size);
      // A name that needs the resolver is confirmed from a helper process
      // that the read does not wait for: its confirmation comes a moment
      // later, within the lookup's bound.
      const int64_t until_us = plat::monotonic_us() + kDetachedConfirmationUs;
      while (wanted && arrived == 0 && plat::monotonic_us() < until_us) {
        plat::sleep_ms(1);
        arrived = Drain(g_relay_inboxes[confirm], &last_size);
      }
      if (arrived != (wanted ? 1 : 0) || (wanted && last_size != kConfirmationSize)) {
        std::fprintf(stderr, "%s: %d confirmation(s) on channel %d, the last of %d bytes\n", kTarget, arrived,
                     static_cast<int>(confirm), static_cast<int>(last_size));
        kxfuzz::fail(kTarget, wanted ? "a confirmation did not arrive once and whole"
                                     : "a confirmation came for a message not delivered or to another host");
      }
    }
  }
  if (with_record && received <= 0) {
    for (int i = 0; i < KX_RECVINFO_SIZE; ++i) {
      if (record[i] != 0x11) kxfuzz::fail(kTarget, "the record was written although nothing was delivered");
    }
  }
  return 0;
}
