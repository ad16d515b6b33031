// SPDX-License-Identifier: MIT
#include "send.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "causes.h"
#include "endpoint_names.h"
#include "name_rules.h"
#include "envelope.h"
#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"

namespace kxlib {
namespace {

// Length of the body to send, or -1 when it exceeds limit. A length of 0
// means the text at data, counted only as far as the limit allows.
int32_t BodyLength(const void* data, int32_t length, int32_t limit) {
  if (length > limit) return -1;
  if (length > 0) return length;
  const std::size_t text = ::strnlen(static_cast<const char*>(data), limit + std::size_t{1});
  return text > static_cast<std::size_t>(limit) ? -1 : static_cast<int32_t>(text);
}

// "HH:MM:SS" and its zero, as "%02d:%02d:%02d" gives it, without a
// formatting pass on every send.
void WriteTime() {
  const plat::LocalTime now = plat::local_time();
  auto field = SendBufferField(kTimeField);
  const int parts[3] = {now.hour, now.minute, now.second};
  for (std::size_t i = 0; i < 3; ++i) {
    const int value = parts[i] < 0 ? 0 : parts[i] % 100;
    field[3 * i] = static_cast<std::byte>('0' + value / 10);
    field[3 * i + 1] = static_cast<std::byte>('0' + value % 10);
    field[3 * i + 2] = static_cast<std::byte>(i < 2 ? ':' : '\0');
  }
}

// The cause of a write's last failure.
Cause WriteCause(int32_t platform_error) {
  switch (platform_error) {
    case plat::kErrorFileNotFound: return Cause::kNoRelayInbox;
    case plat::kErrorBusy: return Cause::kInboxFull;
    case plat::kErrorBadNetPath: return Cause::kHostUnreachable;
    case plat::kErrorInvalidParameter: return Cause::kEmptyHost;
    default: return Cause::kSystem;
  }
}

}  // namespace

int32_t SendToChannel(int32_t confirm, int32_t confirm_channel, const char* host,
                      int32_t channel_id, const void* data, int32_t length, bool once,
                      const char* fallback) {
  if (!kx::ChannelInRange(channel_id) || length < 0) {
    SetCause(Cause::kRefusedArgument);
    return -1;
  }
  const int32_t body_length =
      BodyLength(data, length, host == nullptr ? kx::kLocalBodyMax : kx::kRemoteBodyMax);
  if (body_length < 0) {
    SetCause(Cause::kTooLarge);
    return -1;
  }

  const kx::EndpointName inbox = kx::RelayInboxName(channel_id);

  // Everything below writes the calling thread's own send buffer only.
  if (!IdentityFilled()) FillIdentity();
  WriteTime();
  if (confirm == 1) {
    StoreInt32(SendBufferField(kConfirmChannelField), confirm_channel);
    NoteConfirmedSend(OsKind());
  } else {
    StoreInt32(SendBufferField(kConfirmChannelField), -1);
  }
  // Process-wide, as of the last confirmed send of any thread.
  StoreInt32(SendBufferField(kSenderOsKindField), SenderOsKind());
  // Only now the body: a confirmation sends the envelope just rewritten above
  // as its own body. memmove keeps any overlapping source intact.
  const auto buffer = SendBuffer();
  std::memmove(buffer.data() + kEnvelopeSize, data, static_cast<std::size_t>(body_length));

  const int32_t message_length = kEnvelopeSize + body_length;
  int32_t error = 0;
  const int32_t written =
      host == nullptr ? MailslotWriteLocal(inbox.c_str(), buffer.data(), message_length, &error)
      : once ? MailslotWriteRemoteDetached(host, fallback, inbox.c_str(), buffer.data(), message_length, &error)
             : MailslotWriteRemote(host, inbox.c_str(), buffer.data(), message_length, &error);
  if (written == message_length) return 0;
  SetCause(written < 0 ? WriteCause(error) : Cause::kSystem);
  return -1;
}

}  // namespace kxlib
