// SPDX-License-Identifier: MIT
// The rate of the asynchronous mode against the tick.
#include "e2e_bench.h"

#include <cstdio>

namespace e2ebench {

// Messages sent back to back; the relay takes one per tick and, in the
// asynchronous mode, the next only after the acknowledgement.
bool MeasureThroughput(int32_t channel, int32_t interval, int messages) {
  const pid_t receiver = StartReceiver(channel, interval);
  if (receiver <= 0) {
    std::fprintf(stderr, "e2e_bench: channel %d cannot be opened\n", static_cast<int>(channel));
    return false;
  }
  bool complete = SendStamped(channel) && WaitReceived(1, 5000);
  const int64_t start = plat::monotonic_us();
  for (int i = 0; complete && i < messages; ++i) complete = SendStamped(channel);
  complete = complete && WaitReceived(messages + 1, messages * interval * 10 + 5000);
  const double seconds = static_cast<double>(g_shared->last_receipt_us.load() - start) / 1e6;
  StopReceiver(receiver);
  if (!complete) {
    if (!g_interrupted) std::fprintf(stderr, "e2e_bench: a message was lost or refused in the throughput run\n");
    return false;
  }
  const double rate = messages / seconds;
  const double bound = 1000.0 / interval;
  std::printf("asynchronous mode, interval %d ms, %d messages: %.1f msg/s (bound %.1f, ratio %.2f)\n",
              static_cast<int>(interval), messages, rate, bound, rate / bound);
  return true;
}

}  // namespace e2ebench
