// SPDX-License-Identifier: MIT
// The receiving application of the latency, rate and system-call runs.
#include "e2e_bench.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/wait.h>

namespace e2ebench {
namespace {

// The receiver of the latency and rate runs. The body starts with the
// monotonic time at which it was sent.
[[noreturn]] void Receive(int32_t channel, int32_t interval) {
  ServeChannel(channel, interval, g_shared->ready, [](const char* body, int32_t length) {
    // Failed or empty reads and bodies too short for the 8-byte timestamp are dropped uncounted,
    // so WaitReceived does not take them for a delivery.
    if (length < 8) return;
    const int64_t now = plat::monotonic_us();
    int64_t sent = 0;
    std::memcpy(&sent, body, sizeof sent);
    const int64_t index = g_shared->received.load();
    // The count before this message is its slot: the first goes to 0, the next to 1. Beyond
    // kMaxSamples messages are still counted, but their latency is not kept.
    if (index < kMaxSamples) g_shared->latency_us[index] = now - sent;
    g_shared->last_receipt_us = now;
    // Raised last, with release order: once WaitReceived's acquire load sees the new count, the
    // latency and the receipt time are readable too.
    g_shared->received.fetch_add(1, std::memory_order_release);
  });
}

}  // namespace

Shared* g_shared = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

pid_t StartReceiver(int32_t channel, int32_t interval) {
  // Reset before the fork, since StopReceiver leaves stop raised and a new receiver would quit at
  // once.
  g_shared->ready = 0;
  g_shared->stop = 0;
  g_shared->received = 0;
  const pid_t pid = ::fork();
  if (pid == 0) Receive(channel, interval);
  while (pid > 0 && g_shared->ready.load() == 0 && !g_interrupted) plat::sleep_ms(1);
  return g_shared->ready.load() == 1 ? pid : -1;
}

void StopReceiver(pid_t pid) {
  g_shared->stop = 1;
  ::waitpid(pid, nullptr, 0);
}

bool SendStamped(int32_t channel) {
  char body[kBodyLength] = {};
  const int64_t now = plat::monotonic_us();
  std::memcpy(body, &now, sizeof now);
  return KXSendData(nullptr, channel, body, kBodyLength) == 0;
}

bool WaitReceived(int64_t count, int timeout_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  while (g_shared->received.load(std::memory_order_acquire) < count) {
    if (g_interrupted || plat::monotonic_us() > deadline) return false;
    ::usleep(50);
  }
  return true;
}

double Percentile(std::vector<int64_t> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from zero: 200 values at 0.5 give ceil(100) - 1 = 99, the 100th
  // smallest. values must not be empty.
  const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return static_cast<double>(values[std::min(index, values.size() - 1)]);
}

}  // namespace e2ebench
