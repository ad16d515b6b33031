// SPDX-License-Identifier: MIT
// The library's C entry points: they refuse what the internal operations
// cannot take safely, then hand over.
#include <cstring>

#include "channels.h"
#include "kxcall.h"
#include "receive.h"
#include "send.h"
#include "window_signal.h"

namespace {

bool ChannelInRange(int32_t channel_id) {
  return channel_id >= kx::kChannelMin && channel_id <= kx::kChannelMax;
}

bool HostFits(const char* host) {
  return host == nullptr || ::strnlen(host, kx::kHostTextMax + 1) <= kx::kHostTextMax;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int32_t KXInit(int32_t channel_id, int32_t window,
                                              int32_t interval) {
  if (!ChannelInRange(channel_id) || window == 0) return -1;
  return kx::OpenChannel(channel_id, window, interval);
}

[[gnu::visibility("default")]] int32_t KXEnd(int32_t channel_id) {
  if (!ChannelInRange(channel_id)) return -1;
  return kx::CloseChannel(channel_id);
}

[[gnu::visibility("default")]] void KXEndAll(void) { kx::CloseAllChannels(); }

[[gnu::visibility("default")]] int32_t KXRecvData(int32_t channel_id, char* buffer,
                                                  int32_t length, const char* fill) {
  if (buffer == nullptr || fill == nullptr) return -1;
  return kx::ReceiveMessage(channel_id, buffer, length, *fill, nullptr);
}

[[gnu::visibility("default")]] int32_t KXRecvDataInfo(int32_t channel_id, char* buffer,
                                                      int32_t length, const char* fill,
                                                      char* info) {
  if (buffer == nullptr || fill == nullptr || info == nullptr) return -1;
  return kx::ReceiveMessage(channel_id, buffer, length, *fill, info);
}

[[gnu::visibility("default")]] int32_t KXSendData(const char* host, int32_t channel_id,
                                                  const void* data, int32_t length) {
  if (data == nullptr || !HostFits(host)) return -1;
  return kx::SendToChannel(0, 0, host, channel_id, data, length);
}

[[gnu::visibility("default")]] int32_t KXSendDataSync(const char* host, int32_t channel_id,
                                                      const void* data, int32_t length,
                                                      int32_t confirm_channel) {
  if (data == nullptr || !HostFits(host)) return -1;
  return kx::SendToChannel(1, confirm_channel, host, channel_id, data, length);
}

[[gnu::visibility("default")]] int32_t KXConvID(int32_t x, int32_t y) { return kx::ConvId(x, y); }

}  // extern "C"
