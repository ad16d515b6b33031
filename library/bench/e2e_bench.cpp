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
#include <algorithm>
#include <array>
#include <utility>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "kxcall.h"
#include "machine_load.h"
#include "message_limits.h"
#include "platform.h"
#include "signal_codes.h"

namespace {

constexpr int32_t kSlowChannel = 250;
constexpr int32_t kFastChannel = 251;
constexpr int32_t kThroughputChannel = 252;
constexpr int32_t kCountedChannel = 253;
constexpr int kMaxSamples = 10000;
constexpr int kRawRounds = 2000;
constexpr int32_t kBodyLength = 100;
constexpr int32_t kLoadFirstChannel = 150;
constexpr int kLoadMaxChannels = 50;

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
Shared* g_shared = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

bool Stopping() { return g_interrupted != 0 || g_shared->stop.load() != 0; }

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

// The receiver of the latency and rate runs. The body starts with the
// monotonic time at which it was sent.
[[noreturn]] void Receive(int32_t channel, int32_t interval) {
  ServeChannel(channel, interval, g_shared->ready, [](const char* body, int32_t length) {
    if (length < 8) return;
    const int64_t now = plat::monotonic_us();
    int64_t sent = 0;
    std::memcpy(&sent, body, sizeof sent);
    const int64_t index = g_shared->received.load();
    if (index < kMaxSamples) g_shared->latency_us[index] = now - sent;
    g_shared->last_receipt_us = now;
    g_shared->received.fetch_add(1, std::memory_order_release);
  });
}

pid_t StartReceiver(int32_t channel, int32_t interval) {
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

// The platform operations of one message's road, without the library and
// without the wait for a tick: two inbox hops (sender to relay, relay to
// library), one posted notification, two signals that wait for their answer
// (KXConvID's and KXRecvData's acknowledgements). Microseconds.
double RawRoadUs() {
  char name[64];
  plat::format(name, "\\\\.\\mailslot\\e2e-bench-%d", static_cast<int>(::getpid()));
  const int32_t inbox = plat::mailslot_create(name);
  const plat::WindowHandle own = plat::window_create("");
  if (inbox <= 0 || own == 0) return -1;
  std::vector<std::byte> message(76 + kBodyLength, std::byte{'m'});
  static std::byte buffer[70000];

  int64_t start = plat::monotonic_us();
  for (int i = 0; i < kRawRounds; ++i) {
    const int32_t writer = plat::mailslot_open(name);
    int32_t count = 0;
    plat::mailslot_send(writer, message, &count);
    plat::mailslot_close(writer);
    plat::mailslot_read(inbox, buffer, &count);
  }
  const double hop_us = static_cast<double>(plat::monotonic_us() - start) / kRawRounds;

  start = plat::monotonic_us();
  for (int i = 0; i < kRawRounds; ++i) {
    plat::WindowMessage taken{};
    plat::window_post(own, plat::kMsgRButtonDown, 0, -1);
    plat::window_take(own, &taken);
  }
  const double post_us = static_cast<double>(plat::monotonic_us() - start) / kRawRounds;

  // A signal needs a window of another process that answers.
  char title[64];
  plat::format(title, "e2e-bench-answer-%d", static_cast<int>(::getpid()));
  const pid_t answerer = ::fork();
  if (answerer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const plat::WindowHandle w = plat::window_create(title);
    const int descriptor = plat::window_descriptor(w);
    for (;;) {
      bool readable = false;
      plat::wait_readable(std::span(&descriptor, 1), std::span(&readable, 1), -1);
      plat::WindowMessage m{};
      while (plat::window_take(w, &m)) {
        if (m.sent) plat::window_reply(w, m, 0);
      }
    }
  }
  plat::WindowHandle target = 0;
  while ((target = plat::window_find(title)) == 0) plat::sleep_ms(1);
  start = plat::monotonic_us();
  for (int i = 0; i < kRawRounds; ++i) {
    int32_t answer = 0;
    plat::window_send(target, plat::kMsgRButtonUp, 0, -1, &answer);
  }
  const double send_us = static_cast<double>(plat::monotonic_us() - start) / kRawRounds;
  ::kill(answerer, SIGKILL);
  ::waitpid(answerer, nullptr, 0);
  plat::mailslot_close(inbox);
  plat::window_destroy(own);
  return 2 * hop_us + post_us + 2 * send_us;
}

double Percentile(std::vector<int64_t> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return static_cast<double>(values[std::min(index, values.size() - 1)]);
}

// A receiver of a load run: counts what it gets for its channel.
[[noreturn]] void ReceiveCounting(int index, int32_t interval) {
  ServeChannel(kLoadFirstChannel + index, interval, g_shared->load_ready[index], [index](const char*, int32_t length) {
    if (length <= 0) return;
    g_shared->load_last_us[index] = plat::monotonic_us();
    g_shared->load_received[index].fetch_add(1);
  });
}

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

// System calls of the receiver, counted by a thread of this process that
// traces it: entries per system call number.
constexpr int kSyscallNumbers = 512;
struct SyscallCounts {
  std::atomic<bool> stop{false};
  std::atomic<bool> attached{false};
  std::array<std::atomic<int64_t>, kSyscallNumbers> entries{};
};

void TraceSyscalls(pid_t pid, SyscallCounts* counts) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return;
  ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status = 0;
  if (::waitpid(pid, &status, __WALL) != pid) return;
  counts->attached = true;
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  for (;;) {
    if (::waitpid(pid, &status, __WALL) != pid || WIFEXITED(status) || WIFSIGNALED(status)) return;
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr < kSyscallNumbers) {
        counts->entries[info.entry.nr].fetch_add(1, std::memory_order_relaxed);
      }
      if (counts->stop) {
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return;
      }
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
}

const char* SyscallName(int nr) {
  switch (nr) {
    case SYS_poll: return "poll";
    case SYS_ppoll: return "ppoll";
    case SYS_epoll_wait: return "epoll_wait";
    case SYS_epoll_pwait: return "epoll_pwait";
    case SYS_recvmmsg: return "recvmmsg";
    case SYS_recvmsg: return "recvmsg";
    case SYS_recvfrom: return "recvfrom";
    case SYS_sendto: return "sendto";
    case SYS_sendmsg: return "sendmsg";
    case SYS_accept4: return "accept4";
    case SYS_close: return "close";
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_ioctl: return "ioctl";
    case SYS_socket: return "socket";
    case SYS_connect: return "connect";
    case SYS_getsockopt: return "getsockopt";
    case SYS_openat: return "openat";
    case SYS_epoll_ctl: return "epoll_ctl";
    default: return nullptr;
  }
}

// Messages sent one at a time, each after the previous one was received;
// prints the receiver's system calls per message, by system call.
bool MeasureReceiverSyscalls(int32_t channel, int32_t interval, int messages) {
  const pid_t receiver = StartReceiver(channel, interval);
  if (receiver <= 0) {
    std::fprintf(stderr, "e2e_bench: channel %d cannot be opened\n", static_cast<int>(channel));
    return false;
  }
  bool complete = SendStamped(channel) && WaitReceived(1, 5000);
  auto* counts = new SyscallCounts;
  std::thread tracer(TraceSyscalls, receiver, counts);
  while (!counts->attached && complete) {
    plat::sleep_ms(1);
    if (::kill(receiver, 0) != 0) complete = false;
  }
  for (int i = 0; complete && i < 20; ++i) complete = SendStamped(channel) && WaitReceived(i + 2, 5000);
  std::array<int64_t, kSyscallNumbers> before{};
  for (int nr = 0; nr < kSyscallNumbers; ++nr) before[nr] = counts->entries[nr].load();
  const int64_t base = g_shared->received.load();
  for (int i = 1; complete && i <= messages; ++i) {
    complete = SendStamped(channel) && WaitReceived(base + i, 10 * interval + 5000);
  }
  int64_t total = 0;
  std::vector<std::pair<int64_t, int>> by_call;
  for (int nr = 0; nr < kSyscallNumbers; ++nr) {
    const int64_t n = counts->entries[nr].load() - before[nr];
    if (n == 0) continue;
    total += n;
    by_call.push_back({n, nr});
  }
  counts->stop = true;
  tracer.join();
  delete counts;
  StopReceiver(receiver);
  if (!complete) {
    if (!g_interrupted) std::fprintf(stderr, "e2e_bench: a message was lost while its receiver was traced\n");
    return false;
  }
  std::sort(by_call.rbegin(), by_call.rend());
  std::printf("receiver system calls per received message (interval %d ms, %d messages): %.2f (goal <= 8):",
              static_cast<int>(interval), messages, static_cast<double>(total) / messages);
  for (const auto& [n, nr] : by_call) {
    const char* name = SyscallName(nr);
    if (name) {
      std::printf(" %s %.2f", name, static_cast<double>(n) / messages);
    } else {
      std::printf(" #%d %.2f", nr, static_cast<double>(n) / messages);
    }
  }
  std::printf("\n");
  return true;
}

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
  if (ok) {
    kxtest::SocketCrowd crowd(1000);
    std::printf("with 1000 other unix sockets open:\n");
    ok = crowd.ready() && MeasureLatency(kFastChannel, 10, samples, raw_us);
  }
  if (ok) {
    kxtest::CpuHog hog(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("with every processor busy (%u spinning threads):\n", std::thread::hardware_concurrency());
    ok = MeasureLatency(kFastChannel, 10, samples, raw_us);
  }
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
