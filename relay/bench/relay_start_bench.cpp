// SPDX-License-Identifier: MIT
// relay_start_bench: what an application pays in KXInit for its relay,
// against the start of a bare Qt Widgets program, in the same run.
//
//   (a) KXInit until it returns, for a hidden relay without a display
//       (channel 247), KXEnd after each, outside the time;
//   (b) the relay alone, started as the library starts it (the platform's
//       program start with the library's command line, channel 248), until
//       it serves: its window carries the title PelmW248 and its inbox opens;
//   (c) a bare Qt Widgets program (kx_bare_window: one empty window, linking
//       Qt Widgets alone) until its window is mapped on a private Xvfb, as
//       kxsample_bench watches it;
//   (d) the floor: fork and exec of a program that ends at once (/bin/true)
//       until it has ended; and, beside it, the relay program asked for its
//       version (its loading and static initialisation, nothing else).
//
// The four are measured in alternating rounds, medians printed with the
// ratios (a)/(c) and (b)/(c); first as the scheduler places them, then all
// of it again pinned to one processor (taskset). Run by hand from
// <build>/bin, in a network namespace of its own when other programs use
// these channels:
//   unshare -n sh -c 'ip link set lo up && bin/relay_start_bench'
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_names.h"
#include "kxcall.h"
#include "mailslot.h"
#include "platform.h"
#include "signal_codes.h"
#include "testsupport.h"
#include "x_display.h"

namespace {

constexpr int32_t kInitChannel = 247;
constexpr int32_t kDirectChannel = 248;
constexpr int kInterval = 100;
constexpr int64_t kWaitUs = 5'000'000;
constexpr const char* kBareCaption = "bare";
constexpr int kLookPauseUs = 200;

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "fastest-slowest" of a figure's runs, in milliseconds.
std::string Spread(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  std::array<char, 48> text{};
  plat::format(text, "%.2f-%.2f", values.front() / 1000.0, values.back() / 1000.0);
  return text.data();
}

double LoadAverage() {
  double load[1] = {-1.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

bool InboxOpens(const char* path) {
  const int32_t writer = plat::mailslot_open(path);
  if (writer < 0) return false;
  plat::mailslot_close(writer);
  return true;
}

// Waits until no window carries title (a relay that was told to end).
bool TitleGone(const char* title) {
  const int64_t deadline = plat::monotonic_us() + kWaitUs;
  while (plat::window_find(title) != 0) {
    if (plat::monotonic_us() > deadline) return false;
    plat::sleep_ms(1);
  }
  return true;
}

// (d) fork and exec of a program that ends at once, until it has ended.
int64_t ForkExecUs(const std::vector<std::string>& program) {
  const int64_t start = plat::monotonic_us();
  kxtest::Child child = kxtest::Child::spawn(program);
  while (child.read_line(5000)) {
  }  // its output ends when it exits
  const int64_t took = plat::monotonic_us() - start;
  child.wait_exit(5000);
  return took;
}

// (a) KXInit until it returns; the relay is ended afterwards, untimed.
int64_t KXInitUs(plat::WindowHandle window) {
  const int64_t start = plat::monotonic_us();
  const int32_t result = KXInit(kInitChannel, window, kInterval);
  const int64_t took = plat::monotonic_us() - start;
  if (result != 0) return -1;
  KXEnd(kInitChannel);
  return TitleGone(kx::RelayWindowTitle(kInitChannel).c_str()) ? took : -1;
}

// (b) The relay program started as the library starts it, until it serves.
// The bench looks for it every 200 us: one look (find the title, open the
// inbox) costs about 40 us and walks the kernel's socket table, which the
// relay's own binds wait for, so looking more often slows the relay down.
// The figure is late by 120 us on average.
int64_t DirectUs(plat::WindowHandle window, int32_t library_inbox) {
  const kx::EndpointName title = kx::RelayWindowTitle(kDirectChannel);
  std::array<char, 64> inbox_path{};
  plat::format(inbox_path, kLocalPathFormat, kx::RelayInboxName(kDirectChannel).c_str());
  std::array<char, 160> command_line{};
  plat::format(command_line, "KX.EXE 0,0,%d,%d,%d,%s,%s", static_cast<int>(window), kDirectChannel, kInterval,
               kx::LibraryInboxName(kDirectChannel).c_str(), kx::RelayInboxName(kDirectChannel).c_str());
  const int64_t start = plat::monotonic_us();
  pid_t relay = -1;
  if (plat::start_program(command_line.data(), &relay) < 32) return -1;
  int64_t seen = -1;
  for (;;) {
    if (plat::window_find(title.c_str()) != 0 && InboxOpens(inbox_path.data())) {
      seen = plat::monotonic_us();
      break;
    }
    if (plat::monotonic_us() - start > kWaitUs) break;
    std::this_thread::sleep_for(std::chrono::microseconds(kLookPauseUs));
  }
  int32_t answer = 0;
  plat::window_send(plat::window_find(title.c_str()), plat::kMsgRButtonUp, 0,
                    kx::EncodeSignal(kx::SIGNAL_TERMINATE), &answer);
  const int watch = plat::process_watch(relay);
  if (watch >= 0) {
    const std::array<int, 1> ends = {watch};
    std::array<bool, 1> ended{};
    plat::wait_readable(ends, ended, 3000);
    plat::process_watch_close(watch);
  }
  if (!TitleGone(title.c_str())) return -1;
  // Whatever the relay left in the library inbox.
  std::array<std::byte, 16> drain{};
  int32_t count = 0;
  while (plat::mailslot_read(library_inbox, drain, &count) && count > 0) {
  }
  return seen < 0 ? -1 : seen - start;
}

// (c) A bare Qt Widgets program until its window is mapped.
int64_t BareQtUs(bench::XDisplay& display, const std::string& program) {
  const int64_t start = plat::monotonic_us();
  kxtest::Child child = kxtest::Child::spawn(
      {program}, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + display.runtime_dir()},
      {"WAYLAND_DISPLAY", "KX", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"});
  const int64_t shown = display.wait_mapped(kBareCaption, 10000);
  child.signal(SIGTERM);
  if (!child.wait_exit(5000)) {
    child.signal(SIGKILL);
    child.wait_exit(5000);
  }
  return shown < 0 ? -1 : shown - start;
}

int Pass(const char* label, int runs) {
  const double load_before = LoadAverage();
  // Neither relay may find a display: both start hidden, as without one.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX"}) unsetenv(name);
  for (int32_t channel : {kInitChannel, kDirectChannel}) {
    if (plat::window_find(kx::RelayWindowTitle(channel).c_str()) != 0) {
      std::fprintf(stderr, "relay_start_bench: a relay for channel %d already runs\n", channel);
      return 1;
    }
  }
  bench::XDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "relay_start_bench: cannot start Xvfb (install it: scripts/setup.sh)\n");
    return 1;
  }
  const std::string bin = kxtest::bin_dir();
  const std::string bare = bin + "/kx_bare_window";
  const plat::WindowHandle window = plat::window_create("relay-start-bench");
  const int32_t library_inbox = MailslotCreate(kx::LibraryInboxName(kDirectChannel).c_str());
  if (window == 0 || library_inbox <= 0) {
    std::fprintf(stderr, "relay_start_bench: cannot make the window or the library inbox\n");
    return 1;
  }

  std::vector<int64_t> init_us, direct_us, bare_us, floor_us, version_us;
  // The first rounds fill the page cache; they do not count.
  for (int i = -2; i < runs; ++i) {
    const int64_t f = ForkExecUs({"/bin/true"});
    const int64_t v = ForkExecUs({bin + "/kx", "--version"});
    const int64_t d = DirectUs(window, library_inbox);
    const int64_t a = KXInitUs(window);
    const int64_t c = BareQtUs(display, bare);
    if (a < 0 || c < 0 || d < 0) {
      std::fprintf(stderr, "relay_start_bench: a relay or the bare window did not come up (%lld %lld %lld)\n",
                   static_cast<long long>(a), static_cast<long long>(d), static_cast<long long>(c));
      return 1;
    }
    if (i < 0) continue;
    floor_us.push_back(f);
    version_us.push_back(v);
    direct_us.push_back(d);
    init_us.push_back(a);
    bare_us.push_back(c);
  }
  const double a = Median(init_us) / 1000.0, b = Median(direct_us) / 1000.0, c = Median(bare_us) / 1000.0,
               d = Median(floor_us) / 1000.0, v = Median(version_us) / 1000.0;
  std::printf("relay start against a bare Qt program, %s, %d runs each (median):\n", label, runs);
  std::printf("  (c) bare Qt Widgets program, one empty window:  %7.2f ms\n", c);
  std::printf("  (a) KXInit, hidden relay without a display:     %7.2f ms  (a)/(c) %.3f (goal <= 0.20)\n", a,
              a / c);
  std::printf("  (b) the relay started as the library starts it: %7.2f ms  (b)/(c) %.3f\n", b, b / c);
  std::printf("  (d) fork and exec of /bin/true until it ended:  %7.2f ms  (a)/(d) %.2f, (b)/(d) %.2f\n", d, a / d,
              b / d);
  std::printf("      kx --version until it ended:                %7.2f ms  (%.2f of (d))\n", v, v / d);
  std::printf("  spread (ms): (a) %s, (b) %s, (c) %s, (d) %s\n", Spread(init_us).c_str(),
              Spread(direct_us).c_str(), Spread(bare_us).c_str(), Spread(floor_us).c_str());
  std::printf("  load average (1 min) %.1f before, %.1f after, on %u processors\n", load_before, LoadAverage(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  MailslotClose(library_inbox);
  plat::window_destroy(window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int cpu = -1;
  bool pinned_pass = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--pinned-pass") == 0) {
      pinned_pass = true;
    } else {
      const bool help = std::strcmp(argv[i], "--help") == 0;
      std::fprintf(help ? stdout : stderr,
                   "usage: relay_start_bench [--runs N] [--cpu N]\n"
                   "Times KXInit and the relay's own start until it serves against a bare Qt\n"
                   "Widgets program showing one empty window and against fork and exec of a\n"
                   "program that ends at once, unpinned and then pinned to processor N (the\n"
                   "last one unless told; taskset). Channels %d and %d; starts an Xvfb.\n",
                   kInitChannel, kDirectChannel);
      return help ? 0 : 2;
    }
  }
  if (runs < 1 || runs > 1000) {
    std::fprintf(stderr, "relay_start_bench: --runs takes 1 to 1000\n");
    return 2;
  }
  if (pinned_pass) return Pass("pinned to one processor", runs);
  if (Pass("unpinned", runs) != 0) return 1;
  if (cpu < 0) cpu = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) - 1;
  // All of it again under taskset: the bench, its Xvfb and every program
  // they start share the one processor.
  kxtest::Child pinned = kxtest::Child::spawn({"/usr/bin/taskset", "-c", std::to_string(cpu),
                                               kxtest::bin_dir() + "/relay_start_bench", "--runs",
                                               std::to_string(runs), "--pinned-pass"});
  std::printf("(pinned pass on processor %d)\n", cpu);
  while (auto line = pinned.read_line(600000)) std::printf("%s\n", line->c_str());
  const std::optional<int> status = pinned.wait_exit(10000);
  return status && *status == 0 ? 0 : 1;
}
