// The library's C entry points: they refuse what the internal operations
// cannot take safely, then hand over.
#include <cstring>

#include "kxcall.h"
#include "send.h"
#include "window_signal.h"

namespace {

bool HostFits(const char* host) {
  return host == nullptr || ::strnlen(host, kx::kHostTextMax + 1) <= kx::kHostTextMax;
}

}  // namespace

extern "C" {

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
