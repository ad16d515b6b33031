// SPDX-License-Identifier: MIT
// The library's C entry points: they refuse what the internal operations
// cannot take safely, then hand over. Each one leaves errno as the caller
// had it when it succeeds and sets it to the cause when it fails (the
// internal calls clobber errno freely on the way).
#include <cerrno>
#include <cstring>

#include "causes.h"
#include "channels.h"
#include "kxcall.h"
#include "receive.h"
#include "send.h"
#include "signal_codes.h"
#include "window_signal.h"

namespace {

using kx::ChannelInRange;

bool HostFits(const char* host) {
  return host == nullptr || ::strnlen(host, kxlib::kHostTextMax + 1) <= kxlib::kHostTextMax;
}

// The cause of a host text that is refused before anything is done: an
// empty one names no machine.
kxlib::Cause HostRefusal(const char* host) {
  if (!HostFits(host)) return kxlib::Cause::kRefusedArgument;
  return host != nullptr && host[0] == '\0' ? kxlib::Cause::kEmptyHost : kxlib::Cause::kNone;
}

// The caller's errno, kept from the start of an export to its end.
class CallerErrno {
 public:
  CallerErrno() : saved_(errno) { kxlib::ClearCause(); }

  // A refused argument: nothing was done.
  int32_t Refuse(kxlib::Cause cause = kxlib::Cause::kRefusedArgument) const {
    errno = kxlib::ErrnoOf(cause);
    return -1;
  }

  // Ends the call: the recorded cause when it failed, else the caller's errno.
  int32_t Finish(int32_t result, bool failed) const {
    const kxlib::Cause cause = kxlib::RecordedCause();
    errno = failed ? kxlib::ErrnoOf(cause == kxlib::Cause::kNone ? kxlib::Cause::kSystem : cause) : saved_;
    return result;
  }
  int32_t Finish(int32_t result) const { return Finish(result, result == -1); }

 private:
  int saved_;
};

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int32_t KXInit(int32_t channel_id, int32_t window,
                                              int32_t interval) {
  const CallerErrno call;
  // A negative interval would reach the relay as a period of weeks; 0 is
  // the relay's shortest period.
  if (!ChannelInRange(channel_id) || window == 0 || interval < 0) return call.Refuse();
  return call.Finish(kxlib::OpenChannel(channel_id, window, interval));
}

[[gnu::visibility("default")]] int32_t KXEnd(int32_t channel_id) {
  const CallerErrno call;
  if (!ChannelInRange(channel_id)) return call.Refuse();
  return call.Finish(kxlib::CloseChannel(channel_id));
}

[[gnu::visibility("default")]] void KXEndAll(void) {
  const CallerErrno call;
  kxlib::CloseAllChannels();
  call.Finish(0);
}

[[gnu::visibility("default")]] int32_t KXRecvData(int32_t channel_id, char* buffer,
                                                  int32_t length, const char* fill) {
  const CallerErrno call;
  if (buffer == nullptr || fill == nullptr || length < 0) return call.Refuse();
  return call.Finish(kxlib::ReceiveMessage(channel_id, buffer, length, *fill, nullptr));
}

[[gnu::visibility("default")]] int32_t KXRecvDataInfo(int32_t channel_id, char* buffer,
                                                      int32_t length, const char* fill,
                                                      char* info) {
  const CallerErrno call;
  if (buffer == nullptr || fill == nullptr || info == nullptr || length < 0) return call.Refuse();
  return call.Finish(kxlib::ReceiveMessage(channel_id, buffer, length, *fill, info));
}

[[gnu::visibility("default")]] int32_t KXSendData(const char* host, int32_t channel_id,
                                                  const void* data, int32_t length) {
  const CallerErrno call;
  if (data == nullptr) return call.Refuse();
  if (const kxlib::Cause refused = HostRefusal(host); refused != kxlib::Cause::kNone) return call.Refuse(refused);
  return call.Finish(kxlib::SendToChannel(0, 0, host, channel_id, data, length));
}

[[gnu::visibility("default")]] int32_t KXSendDataSync(const char* host, int32_t channel_id,
                                                      const void* data, int32_t length,
                                                      int32_t confirm_channel) {
  const CallerErrno call;
  if (data == nullptr) return call.Refuse();
  if (const kxlib::Cause refused = HostRefusal(host); refused != kxlib::Cause::kNone) return call.Refuse(refused);
  return call.Finish(kxlib::SendToChannel(1, confirm_channel, host, channel_id, data, length));
}

// The channel ID is returned even when its acknowledgement fails; errno
// then tells why.
[[gnu::visibility("default")]] int32_t KXConvID(int32_t x, int32_t y) {
  const CallerErrno call;
  if (!kx::IsSignal(x, y)) return call.Refuse();
  const int32_t channel_id = kxlib::ConvId(x, y);
  return call.Finish(channel_id, kxlib::RecordedCause() != kxlib::Cause::kNone);
}

}  // extern "C"
