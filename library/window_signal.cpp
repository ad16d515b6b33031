// SPDX-License-Identifier: MIT
#include "window_signal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "causes.h"
#include "channels.h"
#include "endpoint_names.h"
#include "name_rules.h"
#include "mailslot.h"
#include "platform.h"
#include "signal_codes.h"

namespace kxlib {

namespace {

// Relay windows found by title. A find costs a walk over the machine's
// sockets, a signal on a kept connection a few microseconds; so a title is
// looked up again only when the window known for it refuses a signal
// (gone, or a relay that was replaced). Relays keep their title for life.
struct KnownWindow {
  std::array<char, 32> title;
  plat::WindowHandle handle;
};
constexpr std::size_t kKnownWindows = 256;  // direct-mapped: a clash costs a find
// The lock covers the table only; signals and finds run without it.
std::mutex g_known_mutex;
std::array<KnownWindow, kKnownWindows> g_known_windows{};

KnownWindow& KnownSlot(std::string_view title) { return g_known_windows[kx::Fnv1a32(title) % kKnownWindows]; }

enum class Sent { kAnswered, kNotDelivered, kTimedOut };

Sent Signal(plat::WindowHandle window, int32_t code, int32_t* answer) {
  int32_t error = 0;
  if (plat::window_send(window, plat::kMsgRButtonUp, 0, kx::EncodeSignal(code), answer,
                        kSignalWaitMs, &error)) {
    return Sent::kAnswered;
  }
  return error == plat::kErrorSemTimeout ? Sent::kTimedOut : Sent::kNotDelivered;
}

// The result of an answered signal.
int32_t Answered(int32_t answer) {
  if (answer == 0) return 0;
  SetCause(Cause::kNotARelay);
  return -1;
}

// A relay that does not answer in time is running (or stopped) still: its
// window is kept, and the signal is not tried again.
int32_t TimedOut() {
  SetCause(Cause::kNoAnswer);
  return -1;
}

int32_t NoWindow() {
  SetCause(Cause::kNoRelay);
  return kSignalNoWindow;
}

}  // namespace

int32_t SendSignal(const char* title, int32_t code) {
  const std::string_view wanted(title);
  KnownWindow& known = KnownSlot(wanted);
  const bool fits = wanted.size() < known.title.size();
  int32_t answer = 0;
  plat::WindowHandle remembered = 0;
  if (fits) {
    std::lock_guard lock(g_known_mutex);
    if (wanted == known.title.data()) remembered = known.handle;
  }
  if (remembered != 0) {
    const Sent sent = Signal(remembered, code, &answer);
    if (sent == Sent::kAnswered) return Answered(answer);
    if (sent == Sent::kTimedOut) return TimedOut();
    std::lock_guard lock(g_known_mutex);
    if (known.handle == remembered) known.handle = 0;
  }
  const plat::WindowHandle window = plat::window_find(title);
  if (window == 0) return NoWindow();
  // A window that vanishes between finding and sending is as good as absent.
  const Sent sent = Signal(window, code, &answer);
  if (sent == Sent::kNotDelivered) return NoWindow();
  if (fits) {
    std::lock_guard lock(g_known_mutex);
    known.title.fill('\0');
    std::copy(wanted.begin(), wanted.end(), known.title.begin());
    known.handle = window;
  }
  return sent == Sent::kTimedOut ? TimedOut() : Answered(answer);
}

int32_t AckRelay(int32_t channel_id) {
  // A quotient above 255 gives a longer title, which the name still holds.
  const kx::EndpointName title = kx::RelayWindowTitle(channel_id);
  return (SendSignal(title.c_str(), kx::SIGNAL_ACK) & 0xFFFF) != 0 ? -1 : 0;
}

int32_t ConvId(int32_t x, int32_t y) {
  if (!kx::IsSignal(x, y)) return -1;
  const int32_t channel_id = kx::SignalCode(x, y);
  AckServingRelay(channel_id);
  return channel_id;
}

}  // namespace kxlib
