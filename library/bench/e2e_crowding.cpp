// SPDX-License-Identifier: MIT
// The latency on a crowded machine.
#include "e2e_bench.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include "machine_load.h"

namespace e2ebench {

// The latency at interval 10 ms again, with 1000 unrelated unix sockets
// open, then with every processor kept busy by spinning threads.
bool MeasureCrowded(int32_t channel, int samples, double raw_us) {
  {
    kxtest::SocketCrowd crowd(1000);
    std::printf("with 1000 other unix sockets open:\n");
    if (!crowd.ready() || !MeasureLatency(channel, 10, samples, raw_us)) return false;
  }
  kxtest::CpuHog hog(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("with every processor busy (%u spinning threads):\n", std::thread::hardware_concurrency());
  return MeasureLatency(channel, 10, samples, raw_us);
}

}  // namespace e2ebench
