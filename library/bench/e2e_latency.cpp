// SPDX-License-Identifier: MIT
// Latency of single messages against the bound from the tick.
#include "e2e_bench.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace e2ebench {

// Latency of samples single messages, each sent at a random phase of the tick.
bool MeasureLatency(int32_t channel, int32_t interval, int samples, double raw_us) {
  const pid_t receiver = StartReceiver(channel, interval);
  if (receiver <= 0) {
    std::fprintf(stderr, "e2e_bench: channel %d cannot be opened (in use, or no kx beside the library?)\n",
                 static_cast<int>(channel));
    return false;
  }
  // Each send waits this long after the previous receipt, which follows a
  // tick closely: phases spread evenly over the interval, in shuffled order,
  // so that even a few samples see the tick's whole range.
  std::vector<useconds_t> phases_us(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    phases_us[static_cast<std::size_t>(i)] = static_cast<useconds_t>(int64_t{i} * interval * 1000 / samples);
  }
  std::shuffle(phases_us.begin(), phases_us.end(), std::mt19937(12345));
  // The first send looks up the identity: keep it out of the figures.
  bool complete = SendStamped(channel) && WaitReceived(1, 5000);
  for (int i = 1; complete && i <= samples; ++i) {
    ::usleep(phases_us[static_cast<std::size_t>(i - 1)]);
    complete = SendStamped(channel) && WaitReceived(i + 1, 10 * interval + 5000);
  }
  StopReceiver(receiver);
  if (!complete) {
    if (!g_interrupted) {
      std::fprintf(stderr, "e2e_bench: a message was lost or refused at interval %d ms\n",
                   static_cast<int>(interval));
    }
    return false;
  }
  const std::vector<int64_t> latencies(g_shared->latency_us + 1, g_shared->latency_us + 1 + samples);
  const double median_ms = Percentile(latencies, 0.5) / 1000;
  const double p99_ms = Percentile(latencies, 0.99) / 1000;
  const double median_bound_ms = interval * 0.5 + raw_us / 1000;
  const double p99_bound_ms = interval * 0.99 + raw_us / 1000;
  std::printf("interval %3d ms, %4d messages: median %7.2f ms (bound %7.2f, ratio %.2f)  "
              "p99 %7.2f ms (bound %7.2f, ratio %.2f)\n",
              static_cast<int>(interval), samples, median_ms, median_bound_ms,
              median_ms / median_bound_ms, p99_ms, p99_bound_ms, p99_ms / p99_bound_ms);
  return true;
}

}  // namespace e2ebench
