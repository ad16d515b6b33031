// SPDX-License-Identifier: MIT
// End-to-end cost of the facility on this machine: the latency from
// KXSendData until the body is in the receiver's hands (median and 99th
// percentile at relay intervals 100 and 10 ms), and the rate of the
// asynchronous mode at interval 10 ms. Each figure is printed beside its bound
// from the tick: a message waits for the relay's next tick (half an interval
// at the median, 0.99 of one at the 99th percentile, for sends spread evenly
// over the tick's phases), plus the raw platform cost of the road measured in the same run;
// the relay forwards at most one message per tick.
// The latency at 10 ms is measured again with 1000 unrelated unix sockets
// open and with every processor kept busy by spinning threads. Then the
// system calls the receiving application makes per received message
// (counted with ptrace, by system call). Last, under load, 1 and 50
// channels at intervals 1, 10 and 100 ms: messages delivered against those
// accepted, and the receive rate per channel against the tick's 1/T.
// Run by hand: e2e_bench [--samples N] [--no-load] (channels 250 to 253;
// the load runs use 150 to 199).
#include "e2e_bench.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

using namespace e2ebench;

constexpr int32_t kSlowChannel = 250;
constexpr int32_t kFastChannel = 251;
constexpr int32_t kThroughputChannel = 252;
constexpr int32_t kCountedChannel = 253;

void OnInterrupt(int) { g_interrupted = 1; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: e2e_bench [--samples N] [--no-load]\n"
               "Sends single messages from this process to a receiver process through real\n"
               "relays on channels %d (interval 100 ms) and %d (interval 10 ms) and prints the\n"
               "median and 99th percentile latency, then the rate of N messages sent back to\n"
               "back on channel %d (interval 10 ms). N defaults to 200 (a quarter of it at\n"
               "100 ms). Then, unless --no-load, 1 and 50 channels at intervals 1, 10 and\n"
               "100 ms, each fed back to back for about 2 s: messages delivered against those\n"
               "accepted, and the receive rate per channel. Every figure stands beside its\n"
               "bound from the tick.\n",
               static_cast<int>(kSlowChannel), static_cast<int>(kFastChannel),
               static_cast<int>(kThroughputChannel));
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 200;
  bool load = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-load") == 0) {
      load = false;
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end == '\0' && value >= 4 && value < kMaxSamples) {
        samples = static_cast<int>(value);
        continue;
      }
    }
    std::fprintf(stderr, "e2e_bench: bad argument '%s'\n", argv[i]);
    Usage(stderr);
    return 2;
  }
  void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_shared = new (shared) Shared;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // Relays log their boxes instead of showing them.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX"}) ::unsetenv(name);

  const double raw_us = RawRoadUs();
  if (raw_us < 0) {
    std::fprintf(stderr, "e2e_bench: the platform's inboxes or windows are not available\n");
    return 1;
  }
  std::printf("e2e_bench: latency from KXSendData until KXRecvData has the body in the receiver\n");
  std::printf("raw platform cost of the road (2 inbox hops, 1 notification, 2 signals): %.1f us\n",
              raw_us);
  bool ok = MeasureLatency(kSlowChannel, 100, std::max(4, samples / 4), raw_us) &&
            MeasureLatency(kFastChannel, 10, samples, raw_us) &&
            MeasureThroughput(kThroughputChannel, 10, samples);
  ok = ok && MeasureCrowded(kFastChannel, samples, raw_us);
  ok = ok && MeasureReceiverSyscalls(kCountedChannel, 10, std::min(samples, 100));
  if (load) {
    for (const int channels : {1, kLoadMaxChannels}) {
      for (const int32_t interval : {1, 10, 100}) {
        // About 2 s of ticks; the relay forwards at most one message per tick.
        const int messages = std::max(20, static_cast<int>(2000 / interval));
        ok = MeasureLoad(channels, interval, messages) && ok;
        if (g_interrupted) return 1;
      }
    }
  }
  return ok ? 0 : 1;
}
