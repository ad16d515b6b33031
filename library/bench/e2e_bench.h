// SPDX-License-Identifier: MIT
// What the parts of e2e_bench share: the state in memory shared with the
// receiver processes, the receiving application, and one function per
// measurement (each in a file of its own).
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <span>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "kxcall.h"
#include "message_limits.h"
#include "platform.h"
#include "signal_codes.h"

namespace e2ebench {

inline constexpr int kMaxSamples = 10000;
inline constexpr int32_t kBodyLength = 100;
inline constexpr int32_t kLoadFirstChannel = 150;
inline constexpr int kLoadMaxChannels = 50;

// Shared between the benchmark and its receiver process.
struct Shared {
  std::atomic<int> ready{0};  // 1 channel open, -1 it could not be opened
  std::atomic<int> stop{0};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> last_receipt_us{0};
  int64_t latency_us[kMaxSamples];
  // Load runs, per channel.
  std::atomic<int> load_ready[kLoadMaxChannels];
  std::atomic<int64_t> load_accepted[kLoadMaxChannels];
  std::atomic<int64_t> load_received[kLoadMaxChannels];
  std::atomic<int64_t> load_last_us[kLoadMaxChannels];
  std::atomic<int> load_senders_done{0};
};
extern Shared* g_shared;
extern volatile std::sig_atomic_t g_interrupted;

inline bool Stopping() { return g_interrupted != 0 || g_shared->stop.load() != 0; }

// A receiving application: opens channel for an own window, marks ready 1
// (or -1 when it cannot) and, on every notification of the channel (taken
// with KXConvID), reads one message into body and hands its length to
// received. Interrupts (inherited handlers) and the benchmark's end stop the
// loop, so that the relay is always ended with KXEnd.
template <typename Received>
[[noreturn]] void ServeChannel(int32_t channel, int32_t interval, std::atomic<int>& ready, Received received) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const plat::WindowHandle window = plat::window_create("");
  if (window == 0 || KXInit(channel, window, interval) != 0) {
    ready = -1;
    _exit(1);
  }
  ready = 1;

  static char body[kx::kLocalBodyMax];
  const int descriptor = plat::window_descriptor(window);
  while (!Stopping()) {
    bool readable = false;
    plat::wait_readable(std::span(&descriptor, 1), std::span(&readable, 1), 100);
    plat::WindowMessage message{};
    while (plat::window_take(window, &message)) {
      if (message.sent) plat::window_reply(window, message, 0);
      if (message.message != plat::kMsgRButtonDown) continue;
      const kx::EventPoint point = kx::DecodeEventPoint(message.lparam);
      if (KXConvID(point.x, point.y) != channel) {
        continue;
      }
      // One read per notification: each may stand for a message of its own.
      received(body, KXRecvData(channel, body, sizeof body, ""));
    }
  }
  KXEnd(channel);
  _exit(0);
}

// The receiver of the latency, rate and system-call runs in a process of its
// own on channel at interval; -1 when it cannot open the channel.
pid_t StartReceiver(int32_t channel, int32_t interval);
void StopReceiver(pid_t pid);

// Sends one message whose body starts with the monotonic time of the send.
bool SendStamped(int32_t channel);

// Waits until the receiver has count messages; false after timeout_ms.
bool WaitReceived(int64_t count, int timeout_ms);

double Percentile(std::vector<int64_t> values, double fraction);

// The measurements; each prints its line and returns false when a message
// was lost or a channel could not be opened.
double RawRoadUs();
bool MeasureLatency(int32_t channel, int32_t interval, int samples, double raw_us);
bool MeasureThroughput(int32_t channel, int32_t interval, int messages);
bool MeasureCrowded(int32_t channel, int samples, double raw_us);
bool MeasureReceiverSyscalls(int32_t channel, int32_t interval, int messages);
bool MeasureLoad(int channels, int32_t interval, int messages);

}  // namespace e2ebench
