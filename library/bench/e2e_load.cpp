// SPDX-License-Identifier: MIT
// Delivery and receive rate of 1 and 50 channels fed back to back.
#include "e2e_bench.h"

#include <cstdio>
#include <sys/wait.h>

namespace e2ebench {
namespace {

// A receiver of a load run: counts what it gets for its channel.
[[noreturn]] void ReceiveCounting(int index, int32_t interval) {
  ServeChannel(kLoadFirstChannel + index, interval, g_shared->load_ready[index], [index](const char*, int32_t length) {
    if (length <= 0) return;
    g_shared->load_last_us[index] = plat::monotonic_us();
    g_shared->load_received[index].fetch_add(1);
  });
}

}  // namespace

// channels receivers at interval, each fed by a sender of its own that sends
// messages back to back. Prints accepted against delivered and the receive
// rate per channel against the tick's 1/T.
bool MeasureLoad(int channels, int32_t interval, int messages) {
  std::vector<pid_t> children;
  auto stop_all = [&] {
    g_shared->stop = 1;
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    g_shared->stop = 0;
  };
  g_shared->stop = 0;  // the receivers of earlier runs left it raised
  for (int k = 0; k < channels; ++k) {
    g_shared->load_ready[k] = 0;
    g_shared->load_accepted[k] = 0;
    g_shared->load_received[k] = 0;
    g_shared->load_last_us[k] = 0;
  }
  g_shared->load_senders_done = 0;
  for (int k = 0; k < channels; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) ReceiveCounting(k, interval);
    children.push_back(pid);
  }
  for (int k = 0; k < channels; ++k) {
    while (g_shared->load_ready[k].load() == 0 && !g_interrupted) plat::sleep_ms(1);
    if (g_shared->load_ready[k].load() != 1) {
      std::fprintf(stderr, "e2e_bench: channel %d cannot be opened\n", kLoadFirstChannel + k);
      stop_all();
      return false;
    }
  }
  const int64_t start = plat::monotonic_us();
  std::vector<pid_t> senders;
  for (int k = 0; k < channels; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char body[kBodyLength] = {'l'};
      for (int i = 0; i < messages && !Stopping(); ++i) {
        if (KXSendData(nullptr, kLoadFirstChannel + k, body, kBodyLength) == 0) {
          g_shared->load_accepted[k].fetch_add(1);
        }
      }
      g_shared->load_senders_done.fetch_add(1);
      _exit(0);
    }
    senders.push_back(pid);
  }
  // Until every accepted message is in, or nothing more comes for 5 s.
  int64_t last_progress = plat::monotonic_us();
  int64_t seen = -1;
  for (;;) {
    int64_t accepted = 0, received = 0;
    for (int k = 0; k < channels; ++k) {
      accepted += g_shared->load_accepted[k].load();
      received += g_shared->load_received[k].load();
    }
    if (g_shared->load_senders_done.load() == channels && received >= accepted) break;
    if (received != seen) {
      seen = received;
      last_progress = plat::monotonic_us();
    }
    if (g_interrupted || plat::monotonic_us() - last_progress > 5'000'000) break;
    plat::sleep_ms(5);
  }
  for (pid_t pid : senders) ::waitpid(pid, nullptr, 0);
  int64_t accepted = 0, received = 0;
  double rate_sum = 0;
  for (int k = 0; k < channels; ++k) {
    accepted += g_shared->load_accepted[k].load();
    received += g_shared->load_received[k].load();
    const double seconds = static_cast<double>(g_shared->load_last_us[k].load() - start) / 1e6;
    if (seconds > 0) rate_sum += static_cast<double>(g_shared->load_received[k].load()) / seconds;
  }
  stop_all();
  const double rate = rate_sum / channels;
  const double bound = 1000.0 / interval;
  std::printf("load: %2d channel%s, interval %3d ms, %5d each: delivered %7lld of %7lld accepted "
              "(lost %lld); %7.1f msg/s per channel (bound %6.1f, ratio %.2f)\n",
              channels, channels == 1 ? " " : "s", static_cast<int>(interval), messages,
              static_cast<long long>(received), static_cast<long long>(accepted),
              static_cast<long long>(accepted - received), rate, bound, rate / bound);
  std::fflush(stdout);
  return received == accepted;
}

}  // namespace e2ebench
