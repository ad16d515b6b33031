// SPDX-License-Identifier: MIT
// Signals from the library to a channel's relay, sent to the relay's window
// as right-button releases whose coordinates carry the code.
#pragma once

#include <cstdint>

namespace kxlib {

// Result of SendSignal when no window carries the title: low 16 bits all ones.
inline constexpr int32_t kSignalNoWindow = 65535;

// Longest wait for a relay to handle a signal, like a send's retries: a
// relay that is stopped or hangs never holds its application up longer.
inline constexpr int kSignalWaitMs = 2000;

// Sends a code to the first window titled title and waits until it has been
// handled, kSignalWaitMs at most. 0 when the window answered 0, -1 when it
// answered anything else (cause EPROTO) or not in time (ETIMEDOUT),
// kSignalNoWindow when there is no such window (ESRCH). Judge the low 16
// bits only.
int32_t SendSignal(const char* title, int32_t code);

// Tells the relay of a channel that the last notification was taken.
// 0 when the relay took it, else -1 with the cause of SendSignal.
int32_t AckRelay(int32_t channel_id);

// Turns the coordinates of a notification into its channel ID and
// acknowledges it to the relay of that ID (whose answer is ignored). -1 and
// nothing sent when x or y is not negative.
int32_t ConvId(int32_t x, int32_t y);

}  // namespace kxlib
