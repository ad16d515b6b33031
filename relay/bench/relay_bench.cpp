// SPDX-License-Identifier: MIT
// relay_bench: start-up time, private memory and idle CPU of a hidden relay
// without a display, each beside the raw platform cost of the same run; then
// the wake-ups of an idle relay and the CPU of 255 idle relays, beside an
// idle timer process (what a relay that ticks on an empty inbox costs).
// Run by hand from <build>/bin; uses channel 240.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "endpoint_names.h"
#include "mailslot.h"
#include "platform.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

constexpr int kChannel = 240;
constexpr int kRuns = 20;
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX"};

std::string Kx() { return kxtest::bin_dir() + "/kx"; }

int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool InboxOpens(const char* path) {
  const int32_t writer = plat::mailslot_open(path);
  if (writer < 0) return false;
  plat::mailslot_close(writer);
  return true;
}

std::string CommandLine(plat::WindowHandle window, int interval_ms) {
  std::array<char, 128> line{};
  plat::format(line, "0,0,%d,%d,%d,%s,%s", window, kChannel, interval_ms,
               kx::LibraryInboxName(kChannel).c_str(), kx::RelayInboxName(kChannel).c_str());
  return line.data();
}

void Terminate(kxtest::Child& relay, const char* title) {
  int32_t answer = 0;
  plat::window_send(plat::window_find(title), plat::kMsgRButtonUp, 0,
                    kx::EncodeSignal(kx::SIGNAL_TERMINATE), &answer);
  relay.wait_exit(3000);
}

// Start of a program that ends at once: what any relay start costs at least.
int64_t RawStartUs() {
  std::vector<int64_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const int64_t start = plat::monotonic_us();
    kxtest::Child child = kxtest::Child::spawn({Kx(), "--help"}, {}, kNoDisplay);
    while (child.read_line(5000)) {
    }  // its output ends when it exits
    runs.push_back(plat::monotonic_us() - start);
  }
  return Median(runs);
}

// From start until the relay inbox opens and the relay title is found.
int64_t ReadyUs(plat::WindowHandle window, const char* title, const char* inbox_path) {
  std::vector<int64_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const int64_t start = plat::monotonic_us();
    kxtest::Child relay = kxtest::Child::spawn({Kx(), CommandLine(window, 100)}, {}, kNoDisplay);
    while (plat::window_find(title) == 0 || !InboxOpens(inbox_path)) {
      if (plat::monotonic_us() - start > 5000000) return -1;
    }
    runs.push_back(plat::monotonic_us() - start);
    Terminate(relay, title);
  }
  return Median(runs);
}

long PrivateKb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(rollup, line)) {
    if (line.rfind("Private_", 0) == 0) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      long kb = 0;
      fields >> kb;
      total += kb;
    }
  }
  return total;
}

// Nanoseconds the process has spent on a CPU.
int64_t CpuNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  int64_t ns = 0;
  schedstat >> ns;
  return ns;
}

// The raw cost of an idle tick, in a thread of this process: a timer wakes
// the thread every interval, which takes it and reads an empty inbox once.
// Returns the thread's CPU time in nanoseconds over the duration.
int64_t RawIdleTicksNs(int interval_ms, int duration_ms) {
  const int32_t inbox = plat::mailslot_create("\\\\.\\mailslot\\relay-bench-empty");
  const int timer = plat::timer_create(static_cast<uint32_t>(interval_ms));
  std::array<std::byte, 64> buffer{};
  const std::array<int, 1> descriptors = {timer};
  std::array<bool, 1> ready{};
  timespec cpu_start{}, cpu_end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
  const int64_t deadline = plat::monotonic_us() + int64_t{duration_ms} * 1000;
  while (plat::monotonic_us() < deadline) {
    if (plat::wait_readable(descriptors, ready, interval_ms * 2) > 0) {
      plat::timer_consume(timer);
      int32_t count = 0;
      plat::mailslot_read(inbox, buffer, &count);
    }
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
  plat::timer_close(timer);
  plat::mailslot_close(inbox);
  return (cpu_end.tv_sec - cpu_start.tv_sec) * 1000000000LL + (cpu_end.tv_nsec - cpu_start.tv_nsec);
}

// Wake-ups of a process so far: every time it was put to sleep and woken.
int64_t Wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int64_t total = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// An idle timer process: waits on a timer of the relay's interval and reads
// an empty inbox on every expiry, for ever.
kxtest::Child IdleTicker(int interval_ms) {
  return kxtest::Child::fork_function([interval_ms] {
    const int32_t inbox = plat::mailslot_create(
        ("\\\\.\\mailslot\\relay-bench-ticker-" + std::to_string(::getpid())).c_str());
    const int timer = plat::timer_create(static_cast<uint32_t>(interval_ms));
    std::array<std::byte, 64> buffer{};
    const std::array<int, 1> descriptors = {timer};
    std::array<bool, 1> ready{};
    kxtest::say("ready");
    for (;;) {
      if (plat::wait_readable(descriptors, ready, -1) > 0) {
        plat::timer_consume(timer);
        int32_t count = 0;
        plat::mailslot_read(inbox, buffer, &count);
      }
    }
    return 0;
  });
}

std::string CommandLineNamed(plat::WindowHandle window, int interval_ms, const std::string& upper,
                             const std::string& receive) {
  return "0,0," + std::to_string(window) + "," + std::to_string(kChannel) + "," +
         std::to_string(interval_ms) + "," + upper + "," + receive;
}

// Wake-ups per second of one idle relay and the CPU of many, each beside the
// idle timer process.
void IdleRelays(plat::WindowHandle window, int count) {
  constexpr int kMeasureMs = 10000;
  const std::string tag = std::to_string(::getpid());
  std::vector<kxtest::Child> relays;
  std::vector<int32_t> library_inboxes;
  for (int i = 0; i < count; ++i) {
    const std::string upper = "RB" + tag + "S" + std::to_string(i);
    library_inboxes.push_back(MailslotCreate(upper.c_str()));
    relays.push_back(kxtest::Child::spawn(
        {Kx(), CommandLineNamed(window, 100, upper, "RB" + tag + "R" + std::to_string(i))}, {},
        kNoDisplay));
  }
  kxtest::Child ticker = IdleTicker(100);
  ticker.wait_ready();
  plat::sleep_ms(1000);  // past their first ticks

  std::vector<int64_t> cpu_before, wake_before;
  for (auto& r : relays) {
    cpu_before.push_back(CpuNs(r.pid()));
    wake_before.push_back(Wakeups(r.pid()));
  }
  const int64_t ticker_cpu = CpuNs(ticker.pid());
  const int64_t ticker_wake = Wakeups(ticker.pid());
  plat::sleep_ms(kMeasureMs);
  int64_t cpu = 0, wakes = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    cpu += CpuNs(relays[i].pid()) - cpu_before[i];
    wakes += Wakeups(relays[i].pid()) - wake_before[i];
  }
  const double ticker_cpu_percent = 100.0 * (CpuNs(ticker.pid()) - ticker_cpu) / (kMeasureMs * 1e6);
  const double ticker_wakes = (Wakeups(ticker.pid()) - ticker_wake) / (kMeasureMs / 1000.0);
  std::printf("idle wake-ups, 100 ms  %6.2f /s per relay  (idle timer process %.1f /s; goal 0)\n",
              wakes / (kMeasureMs / 1000.0) / count, ticker_wakes);
  std::printf("%d idle relays       %7.4f %% of one core  (%d idle timer processes %.3f %%, ratio %.3f;"
              " goal < 0.1 %%)\n",
              count, 100.0 * cpu / (kMeasureMs * 1e6), count, ticker_cpu_percent * count,
              ticker_cpu_percent > 0 ? (100.0 * cpu / (kMeasureMs * 1e6)) / (ticker_cpu_percent * count) : 0.0);
  for (int32_t inbox : library_inboxes) MailslotClose(inbox);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "%susage: relay_bench\n"
                 "Times a hidden relay's start-up, and measures its private memory and idle\n"
                 "CPU, each beside the raw platform cost of the same run; then the wake-ups\n"
                 "of an idle relay and the CPU of 255 idle relays, beside idle timer\n"
                 "processes. Every relay serves channel %d (the 255 with inboxes of their own):\n"
                 "run it in a network namespace of its own\n"
                 "(unshare -n sh -c 'ip link set lo up && relay_bench').\n",
                 help ? "" : "relay_bench: takes no arguments\n", kChannel);
    return help ? 0 : 2;
  }
  const kx::EndpointName title = kx::RelayWindowTitle(kChannel);
  std::array<char, 64> inbox_path{};
  plat::format(inbox_path, kLocalPathFormat, kx::RelayInboxName(kChannel).c_str());
  if (plat::window_find(title.c_str()) != 0) {
    std::fprintf(stderr, "relay_bench: a relay for channel %d already runs\n", kChannel);
    return 1;
  }
  const plat::WindowHandle window = plat::window_create("relay-bench-app");
  const int32_t library_inbox = MailslotCreate(kx::LibraryInboxName(kChannel).c_str());

  const int64_t raw_start = RawStartUs();
  const int64_t ready = ReadyUs(window, title.c_str(), inbox_path.data());
  std::printf("start to ready      %7.2f ms  (program start alone %.2f ms, ratio %.2f; goal < 50 ms)\n",
              ready / 1000.0, raw_start / 1000.0, static_cast<double>(ready) / raw_start);

  kxtest::Child idle = kxtest::Child::spawn({Kx(), CommandLine(window, 100)}, {}, kNoDisplay);
  kxtest::Child baseline = kxtest::Child::spawn({"/bin/sleep", "30"});
  while (plat::window_find(title.c_str()) == 0) plat::sleep_ms(1);
  plat::sleep_ms(500);
  const long relay_kb = PrivateKb(idle.pid());
  const long baseline_kb = PrivateKb(baseline.pid());
  std::printf("private memory      %7ld kB  (/bin/sleep %ld kB, ratio %.2f; goal < 4096 kB)\n",
              relay_kb, baseline_kb, static_cast<double>(relay_kb) / baseline_kb);

  constexpr int kIdleMs = 10000;
  int64_t raw_ns = 0;
  std::thread raw_ticker([&raw_ns] { raw_ns = RawIdleTicksNs(100, kIdleMs); });
  const int64_t cpu_before = CpuNs(idle.pid());
  plat::sleep_ms(kIdleMs);
  const int64_t cpu_ns = CpuNs(idle.pid()) - cpu_before;
  raw_ticker.join();
  const double percent = 100.0 * cpu_ns / (kIdleMs * 1e6);
  std::printf("idle CPU, 100 ms    %7.3f %%   (%.2f ms in 10 s; bare timer and empty read %.2f ms, ratio %.2f; goal < 0.2 %%)\n",
              percent, cpu_ns / 1e6, raw_ns / 1e6, static_cast<double>(cpu_ns) / raw_ns);

  Terminate(idle, title.c_str());
  IdleRelays(window, 255);
  MailslotClose(library_inbox);
  plat::window_destroy(window);
  return 0;
}
