// SPDX-License-Identifier: MIT
// kxsample_bench: what a user waits for in the sample application.
//
// 1. Start: from starting kxsample until its menu window is mapped on a
//    private Xvfb, beside a bare Qt Widgets program that shows one empty
//    window, started and watched the same way in the same run (goal: at most
//    1.5 times the bare program).
// 2. Confirmed send: from a click on 送信開始 in the sender window until its
//    status reads "送信完了", with the receiver window of the same
//    application holding the destination channel; beside the same road
//    through the library between two plain windows of this process, without
//    the GUI (goal: the median within 2 ticks of the relays' 100 ms interval).
//
// Run by hand from <build>/bin, inside a network namespace of its own when
// other programs use the channels: kxsample_bench [--runs N]. Channels 243 to
// 246. "kxsample_bench --bare-window" is the bare program.
#include <QApplication>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "confirmed_send.h"
#include "median.h"
#include "platform.h"
#include "testsupport.h"
#include "x_display.h"

namespace {

constexpr const char* kBareCaption = "bare";

int BareWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(kBareCaption);
  window.resize(275, 161);
  window.show();
  return app.exec();
}

// Microseconds from the start of program until a window captioned caption
// is mapped; -1 when it did not show within 10 s.
int64_t StartUntilShown(bench::XDisplay& display, const std::vector<std::string>& program,
                        const std::string& caption) {
  const int64_t start = plat::monotonic_us();
  kxtest::Child child = kxtest::Child::spawn(
      program, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + display.runtime_dir()},
      {"WAYLAND_DISPLAY", "KX", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"});
  const int64_t shown = display.wait_mapped(caption, 10000);
  child.signal(SIGTERM);
  if (!child.wait_exit(5000)) {
    child.signal(SIGKILL);
    child.wait_exit(5000);
  }
  return shown < 0 ? -1 : shown - start;
}

// The machine's 1-minute load average, -1 where it cannot be read: the
// start figures move with it, so they are printed beside it.
double LoadAverage() {
  double load[1] = {-1.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

int MeasureStart(int runs) {
  const double load_before = LoadAverage();
  bench::XDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "kxsample_bench: cannot start Xvfb (install it: scripts/setup.sh)\n");
    return 1;
  }
  const std::string bin = kxtest::bin_dir();
  const std::vector<std::string> sample = {bin + "/kxsample"};
  const std::vector<std::string> bare = {bin + "/kxsample_bench", "--bare-window"};
  // The first starts fill the page cache; they do not count.
  for (int i = 0; i < 2; ++i) {
    StartUntilShown(display, sample, "MENU");
    StartUntilShown(display, bare, kBareCaption);
  }
  std::vector<int64_t> sample_us, bare_us;
  for (int i = 0; i < runs; ++i) {
    const int64_t s = StartUntilShown(display, sample, "MENU");
    const int64_t b = StartUntilShown(display, bare, kBareCaption);
    if (s < 0 || b < 0) {
      std::fprintf(stderr, "kxsample_bench: a window did not show within 10 s\n");
      return 1;
    }
    sample_us.push_back(s);
    bare_us.push_back(b);
  }
  const double s = bench::Median(sample_us) / 1000.0, b = bench::Median(bare_us) / 1000.0;
  std::printf("start until the window shows, %d runs each (median):\n", runs);
  std::printf("  bare Qt Widgets program, one empty window: %7.1f ms\n", b);
  std::printf("  kxsample, menu window:                     %7.1f ms  ratio %.2f (goal <= 1.50)\n", s, s / b);
  std::printf("  load average (1 min) %.1f before, %.1f after, on %u cores\n", load_before, LoadAverage(),
              std::thread::hardware_concurrency());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--bare-window") == 0) return BareWindow(argc, argv);
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: kxsample_bench [--runs N]\n"
                  "Times kxsample's start against a bare Qt program, and a confirmed send\n"
                  "from its sender window against the library's own road (channels 243-246).\n");
      return 0;
    } else {
      std::fprintf(stderr, "kxsample_bench: unknown argument '%s'\nTry 'kxsample_bench --help'.\n", argv[i]);
      return 2;
    }
  }
  if (runs < 1 || runs > 1000) {
    std::fprintf(stderr, "kxsample_bench: --runs takes 1 to 1000\n");
    return 2;
  }
  if (MeasureStart(runs) != 0) return 1;
  return MeasureConfirmedSend(argc, argv, runs);
}
