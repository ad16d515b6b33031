#include "window_signal.h"

#include <array>

#include "mailslot.h"
#include "platform.h"
#include "signal_codes.h"

namespace kx {

int32_t SendSignal(const char* title, int32_t code) {
  const plat::WindowHandle window = plat::window_find(title);
  if (window == 0) return kSignalNoWindow;
  int32_t answer = 0;
  // A window that vanishes between finding and sending is as good as absent.
  if (!plat::window_send(window, plat::kMsgRButtonUp, 0, EncodeSignal(code), &answer)) {
    return kSignalNoWindow;
  }
  return answer == 0 ? 0 : -1;
}

int32_t AckRelay(int32_t channel_id) {
  // Room for "PelmW" and any 32-bit ID: a quotient above 255 gives a longer title.
  std::array<char, 32> title{};
  if (plat::format(title, kRelayWindowTitleFormat, static_cast<long>(channel_id)) < 0) return -1;
  return (SendSignal(title.data(), SIGNAL_ACK) & 0xFFFF) != 0 ? -1 : 0;
}

int32_t ConvId(int32_t x, int32_t y) {
  if (!IsSignal(x, y)) return -1;
  const int32_t channel_id = SignalCode(x, y);
  AckRelay(channel_id);
  return channel_id;
}

}  // namespace kx
