// SPDX-License-Identifier: MIT
// Signal codes and the event coordinates that carry them.
//
// The relay notifies an application, and the library signals a relay, with a
// right-button message of the platform's windows (plat::kMsgRButtonDown from
// relay to application, plat::kMsgRButtonUp from library to relay). The
// message's lparam holds a point as two signed 16-bit halves, x low and y
// high. A code travels as the point (-10, -10 * code); a point is a signal
// only when both coordinates are negative, and its code is then y / x. A real
// click lands inside the window, at coordinates of zero or more, and is never
// taken for a signal.
#pragma once

#include <cstdint>
#include <limits>

namespace kx {

// Library to relay.
inline constexpr int32_t SIGNAL_TERMINATE = 100;  // end the relay
inline constexpr int32_t SIGNAL_ACK = 200;        // the last notification was taken

// x of every encoded code; y is this times the code.
inline constexpr int32_t kSignalX = -10;

// Coordinates of one event, already sign-extended.
struct EventPoint {
  int32_t x;
  int32_t y;
};

// lparam of an event at (x, y): each coordinate keeps its low 16 bits.
constexpr int32_t EventLParam(int32_t x, int32_t y) {
  const uint32_t low = static_cast<uint32_t>(x) & 0xFFFFu;
  const uint32_t high = static_cast<uint32_t>(y) & 0xFFFFu;
  return static_cast<int32_t>((high << 16) | low);
}

// lparam that carries a signal code (a channel ID, SIGNAL_TERMINATE, SIGNAL_ACK).
constexpr int32_t EncodeSignal(int32_t code) { return EventLParam(kSignalX, kSignalX * code); }

// Both halves of an lparam, sign-extended from 16 bits.
constexpr EventPoint DecodeEventPoint(int32_t lparam) {
  const uint32_t bits = static_cast<uint32_t>(lparam);
  return {static_cast<int16_t>(bits & 0xFFFFu), static_cast<int16_t>(bits >> 16)};
}

// True when an event at (x, y) is a signal rather than a real click.
constexpr bool IsSignal(int32_t x, int32_t y) { return x < 0 && y < 0; }
constexpr bool IsSignal(EventPoint point) { return IsSignal(point.x, point.y); }

// The code of a signal: y / x truncated toward zero. Only meaningful when
// IsSignal(x, y). The one quotient that does not fit 32 bits,
// INT32_MIN / -1, saturates to INT32_MAX instead of overflowing.
constexpr int32_t SignalCode(int32_t x, int32_t y) {
  if (x == -1 && y == std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::max();
  }
  return y / x;
}

static_assert(EncodeSignal(1) == static_cast<int32_t>(0xFFF6FFF6u));
static_assert(EncodeSignal(255) == static_cast<int32_t>(0xF60AFFF6u));
static_assert(EncodeSignal(SIGNAL_TERMINATE) == static_cast<int32_t>(0xFC18FFF6u));
static_assert(EncodeSignal(SIGNAL_ACK) == static_cast<int32_t>(0xF830FFF6u));

}  // namespace kx
