// SPDX-License-Identifier: MIT
#include "receive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "causes.h"
#include "channels.h"
#include "envelope.h"
#include "kxcall.h"
#include "platform.h"
#include "mailslot.h"
#include "os_kind.h"
#include "send.h"
#include "window_signal.h"

namespace kxlib {
namespace {

using ReceiveArea = std::array<std::byte, kSendBufferSize>;

// One message at a time per thread, from every channel: envelope and the
// largest body. On the heap, made at the thread's first receive, for the
// reasons the send buffer is (envelope.cpp).
thread_local std::unique_ptr<ReceiveArea> t_receive_buffer;
// Where a keyed service's verified mark lies: the envelope's reserved field.
constexpr std::size_t kVerifiedMarkOffset = 65;
static_assert(kx::kChannelMax <= plat::kVerifiedChannelMax);

ReceiveArea& ReceiveBuffer() {
  if (!t_receive_buffer) t_receive_buffer = std::make_unique<ReceiveArea>();
  return *t_receive_buffer;
}

std::span<const std::byte> ReceivedField(EnvelopeField field) {
  return std::span<const std::byte>(ReceiveBuffer())
      .subspan(static_cast<std::size_t>(field.offset), static_cast<std::size_t>(field.width));
}

// The text of a received field: up to its zero, never past the field.
std::span<const char> ReceivedText(EnvelopeField field) {
  auto bytes = ReceivedField(field);
  const char* text = reinterpret_cast<const char*>(bytes.data());
  return {text, ::strnlen(text, bytes.size())};
}

// Fills a record field with fill, then copies the text to its start.
void FillRecordField(char* field, int32_t width, std::span<const char> text, char fill) {
  std::memset(field, fill, static_cast<std::size_t>(width));
  std::memcpy(field, text.data(), std::min(text.size(), static_cast<std::size_t>(width)));
}

// Confirmations go back to a text the sender wrote into its envelope; only a
// plain host name or dotted address may become part of a mailslot path.
bool IsHostText(std::span<const char> text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

void SendConfirmation() {
  const int32_t confirm_channel = LoadInt32(ReceivedField(kConfirmChannelField));
  if (confirm_channel < 0) return;
  const int32_t sender_os_kind = LoadInt32(ReceivedField(kSenderOsKindField));
  // Older systems are reached by host name first; between NT systems the
  // address serves.
  const bool by_name = OsKind() == 1 || sender_os_kind == 1;
  const auto destination = ReceivedText(by_name ? kHostNameField : kIpField);
  if (!IsHostText(destination)) return;
  std::array<char, kHostNameField.width + 1> host{};
  std::memcpy(host.data(), destination.data(), destination.size());
  // A name that does not resolve in time falls back to the sender's own
  // address from the envelope: the name is what this machine's network says
  // leads to the sender, the address only the sender's view of itself.
  std::array<char, kIpField.width + 1> address{};
  const auto ip = ReceivedText(kIpField);
  if (by_name && IsHostText(ip)) std::memcpy(address.data(), ip.data(), ip.size());
  // The body is the envelope that this very send writes into the send buffer.
  // One attempt: the confirmation channel's relay is up before its sender
  // sends, and a sender may name any channel, so retrying a channel that is
  // not open would only let anyone hold this read up for seconds. A lookup
  // runs off this thread, in a helper process of its own.
  SendToChannel(0, 0, host.data(), confirm_channel, SendBuffer().data(), kEnvelopeSize,
                /*once=*/true, address[0] != '\0' ? address.data() : nullptr);
}

}  // namespace

int32_t ReceiveMessage(int32_t channel_id, char* buffer, int32_t length, char fill, char* record) {
  // Refused before anything is read: a refused call consumes nothing.
  if (!kx::ChannelInRange(channel_id) || length < 0) {
    SetCause(Cause::kRefusedArgument);
    return -1;
  }
  // A channel closed by another thread meanwhile leaves a handle that the
  // platform no longer knows: the read then fails (EBADF).
  const ChannelEntry entry = ChannelSnapshot(channel_id);
  if (entry.window == 0 || entry.inbox == 0) {
    SetCause(Cause::kNotOpen);  // not open in this process
    return -1;
  }

  ReceiveArea& received = ReceiveBuffer();
  const int32_t read = MailslotRead(entry.inbox, received.data(), kSendBufferSize);
  if (read < 0) {
    // plat::kErrorInvalidHandle: the channel was closed by another thread meanwhile.
    SetCause(-read == plat::kErrorInvalidHandle ? Cause::kNotOpen : Cause::kSystem);
    return -1;
  }
  if (read == 0) return 0;
  // The relay keeps the mark only on what this machine's keyed service
  // delivered after verifying its tag; the platform keeps it for the window
  // library, per thread and channel (KXWinRecvVerified).
  plat::set_received_verified(channel_id, read >= kEnvelopeSize && received[kVerifiedMarkOffset] == std::byte{'K'} &&
                                              received[kVerifiedMarkOffset + 1] == std::byte{'V'} &&
                                              received[kVerifiedMarkOffset + 2] == std::byte{1});
  const int32_t body_length = std::min(read - kEnvelopeSize, length);
  if (body_length == 0) return 0;
  if (body_length < 0) {
    SetCause(Cause::kNoEnvelope);  // taken and dropped
    return -1;
  }

  if (record != nullptr) {
    FillRecordField(record, kx::kRecvInfoTimeWidth, ReceivedText(kTimeField), fill);
    FillRecordField(record + kx::kRecvInfoTimeWidth, kx::kRecvInfoIpWidth, ReceivedText(kIpField), fill);
    FillRecordField(record + kx::kRecvInfoTimeWidth + kx::kRecvInfoIpWidth, kx::kRecvInfoHostNameWidth,
                    ReceivedText(kHostNameField), fill);
  }
  std::memset(buffer, fill, static_cast<std::size_t>(length));
  std::memcpy(buffer, received.data() + kEnvelopeSize, static_cast<std::size_t>(body_length));

  // A relay that died meanwhile is being replaced: the acknowledgement goes
  // to its successor, which serves the same queue.
  if (AckServingRelay(channel_id) != 0) return -1;
  SendConfirmation();
  return body_length;
}

}  // namespace kxlib
