// SPDX-License-Identifier: MIT
// signal_bench: what a library signal costs (the acknowledgement inside
// KXConvID, sent to a real relay and answered by it), against request and
// reply on a connected socket pair measured in the same run, as the machine
// stands, with 1000 unrelated unix sockets open, with every processor busy
// with other programs' work and, with --all-channels, with all 255 channels
// open; then how long KXEndAll takes for them. Where
// libdbus-1 was there at build time and dbus-broker (or else dbus-daemon) is
// installed, a D-Bus method call on a private bus takes its turn in the same
// rounds (dbus_anchor.h).
//
//   signal_bench [--rounds N] [--all-channels]
//
// Unpinned by default, as applications run; `taskset -c 2 signal_bench`
// pins the bench, its echo process and the relay (which inherits the
// mask) to one processor.
//
// --all-channels opens channels 1 to 255 and ends relays of this user that
// serve none of them: run it in a network namespace of its own
// (unshare -n sh -c 'ip link set lo up && signal_bench --all-channels').
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if KX_BENCH_DBUS
#include "dbus_anchor.h"
#endif
#include "kxcall.h"
#include "machine_load.h"
#include "on_path.h"
#include "platform.h"
#include "signal_codes.h"

namespace {

constexpr int32_t kChannel = 241;
constexpr int kPerRound = 200;

struct Request {
  uint32_t kind, message, wparam;
  int32_t lparam;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double signal_us;
  double pair_us;
  double dbus_us;  // 0 without the D-Bus anchor
};

// What carries the D-Bus calls ("dbus-broker", "dbus-daemon"), or nullptr.
const char* dbus_bus = nullptr;

bool DbusRound() {
#if KX_BENCH_DBUS
  return bench::DbusCalls(kPerRound);
#else
  return false;
#endif
}

// One figure per round of each kind, gathered over several blocks.
struct Samples {
  std::vector<double> signal, pair, dbus;
  Figures figures() const { return {Median(signal), Median(pair), dbus.empty() ? 0 : Median(dbus)}; }
};

// They take turns in short rounds; each figure is the median over the
// rounds, so that a busy machine weighs on all alike.
bool Measure(int rounds, int pair_fd, Samples* into) {
  const kx::EventPoint notification = kx::DecodeEventPoint(kx::EncodeSignal(kChannel));
  for (int round = 0; round < rounds; ++round) {
    int64_t start = plat::monotonic_us();
    for (int i = 0; i < kPerRound; ++i) {
      if (KXConvID(notification.x, notification.y) != kChannel) return false;
    }
    into->signal.push_back(static_cast<double>(plat::monotonic_us() - start) / kPerRound);
    start = plat::monotonic_us();
    for (int i = 0; i < kPerRound; ++i) {
      const Request q{1, 0x0205, 0, i};
      int32_t answer = 0;
      if (::send(pair_fd, &q, sizeof q, 0) != sizeof q || ::recv(pair_fd, &answer, 4, 0) != 4) return false;
    }
    into->pair.push_back(static_cast<double>(plat::monotonic_us() - start) / kPerRound);
    if (!dbus_bus) continue;
    start = plat::monotonic_us();
    if (!DbusRound()) return false;
    into->dbus.push_back(static_cast<double>(plat::monotonic_us() - start) / kPerRound);
  }
  return true;
}

// The machine as it stands and the machine with something added take turns
// in blocks, so that what else the machine does weighs on both alike and
// "against as it stands" compares like with like.
constexpr int kCrowdBlocks = 5;
constexpr int kChannelBlocks = 3;

void Report(const char* label, const Figures& f, const Figures& base) {
  // The machine itself may run slower with more on it (the socket pair shows
  // how much): the second comparison is of the ratios to the socket pair.
  std::printf("%-20s signal round trip %7.2f us | socket pair %6.2f us  ratio %.2f (goal <= 2)"
              " | against as it stands %.2f, in socket pairs %.2f (goal within 1.10)\n",
              label, f.signal_us, f.pair_us, f.signal_us / f.pair_us, f.signal_us / base.signal_us,
              (f.signal_us / f.pair_us) / (base.signal_us / base.pair_us));
  if (dbus_bus) {
    std::printf("%-20s D-Bus method call (%s) %7.2f us  signal/D-Bus %.2f (goal <= 0.50)\n", "", dbus_bus,
                f.dbus_us, f.signal_us / f.dbus_us);
  }
}

// With the machine busy only the ratio to the socket pair of the same rounds
// says anything: both slow down alike when nothing sets the relay apart.
void ReportBusy(const char* label, const Figures& f) {
  std::printf("%-20s signal round trip %7.2f us | socket pair %6.2f us  ratio %.2f (goal <= 2)\n", label,
              f.signal_us, f.pair_us, f.signal_us / f.pair_us);
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: signal_bench [--rounds N] [--all-channels]\n"
               "Times KXConvID's acknowledgement to a real relay (channel %d) against a\n"
               "socket pair round trip, in N rounds of %d (default 100), as the machine\n"
               "stands, with 1000 other unix sockets and with every processor busy with\n"
               "another program's work (a process in a session of its own spinning on\n"
               "as many threads as there are processors), taking turns in 5 blocks;\n"
               "--all-channels also with channels 1 to 255 open, against channel %d alone\n"
               "in 3 blocks each (run it in a network namespace of its own).\n"
               "A synchronous D-Bus method call to a service on a private dbus-broker bus\n"
               "takes its turn in the same rounds, when the bench was built with libdbus-1\n"
               "and dbus-broker is installed (apt-get install dbus-broker libdbus-1-dev);\n"
               "without dbus-broker, or where it cannot run, dbus-daemon stands in, and\n"
               "the output says so. dbus-broker logs to the journal's socket; where there\n"
               "is none, its bus gets a mount namespace with a stand-in (root, or\n"
               "unprivileged user namespaces).\n",
               static_cast<int>(kChannel), kPerRound, static_cast<int>(kChannel));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  bool all_channels = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--all-channels") == 0) {
      all_channels = true;
      continue;
    }
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds > 0) continue;
    }
    std::fprintf(stderr, "signal_bench: bad argument '%s'\n", argv[i]);
    Usage(stderr);
    return 2;
  }
  // Relays log their boxes instead of showing them.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KX"}) ::unsetenv(name);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Request r;
    while (::recv(pair[1], &r, sizeof r, 0) == sizeof r) ::send(pair[1], &r.lparam, 4, MSG_NOSIGNAL);
    _exit(0);
  }
  // The bus and the service are forked before the library starts threads.
#if KX_BENCH_DBUS
  char dbus_note[512];
  dbus_bus = bench::StartDbusAnchor(dbus_note, sizeof dbus_note);
#endif
  const plat::WindowHandle window = plat::window_create("signal_bench");
  if (window == 0 || KXInit(kChannel, window, 100) != 0) {
    std::fprintf(stderr, "signal_bench: channel %d cannot be opened (in use, or no kx beside the library?)\n",
                 static_cast<int>(kChannel));
#if KX_BENCH_DBUS
    bench::StopDbusAnchor();
#endif
    return 1;
  }
  const kx::EventPoint first = kx::DecodeEventPoint(kx::EncodeSignal(kChannel));
  KXConvID(first.x, first.y);  // the first one finds the relay

  std::printf("signal_bench: %d rounds of %d signals each, medians over the rounds\n", rounds, kPerRound);
#if KX_BENCH_DBUS
  if (dbus_bus) {
    std::printf("D-Bus anchor: %s on a private bus, a synchronous call answered by a service%s%s\n", dbus_bus,
                dbus_note[0] ? "; " : "", dbus_note);
  } else if (bench::OnPath("dbus-broker")) {
    std::printf("no D-Bus method call to compare with: %s\n", dbus_note);
  }
#else
  if (bench::OnPath("dbus-broker")) {
    std::printf("signal_bench was built without libdbus-1 (apt-get install libdbus-1-dev, then configure"
                " again): no D-Bus method call to compare with\n");
  }
#endif
  bool ok = true;
  {
    Samples quiet, crowded, busy;
    const int per_block = std::max(1, rounds / kCrowdBlocks);
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    for (int block = 0; ok && block < kCrowdBlocks; ++block) {
      ok = Measure(per_block, pair[0], &quiet);
      {
        kxtest::SocketCrowd crowd(1000);
        ok = ok && crowd.ready() && Measure(per_block, pair[0], &crowded);
      }
      kxtest::OtherWork work(processors);
      ok = ok && Measure(per_block, pair[0], &busy);
    }
    if (ok) {
      char label[32];
      plat::format(label, "%u processors busy", processors);
      Report("as it stands", quiet.figures(), quiet.figures());
      Report("1000 other sockets", crowded.figures(), quiet.figures());
      ReportBusy(label, busy.figures());
    }
  }
  if (ok && all_channels) {
    Samples quiet, full;
    const int per_block = std::max(1, rounds / kChannelBlocks);
    int opened = 1;
    for (int block = 0; ok && block < kChannelBlocks; ++block) {
      ok = Measure(per_block, pair[0], &quiet);
      opened = 1;
      for (int32_t id = 1; id <= 255; ++id) {
        if (id != kChannel && KXInit(id, window, 100) == 0) ++opened;
      }
      plat::sleep_ms(1000);  // the new relays past their first ticks, asleep
      ok = ok && Measure(per_block, pair[0], &full);
      if (block + 1 == kChannelBlocks) break;  // KXEndAll ends the last ones, timed
      for (int32_t id = 1; id <= 255; ++id) {
        if (id != kChannel) KXEnd(id);
      }
    }
    if (ok) {
      char label[32];
      plat::format(label, "%d channels open", opened);
      Report("only one open", quiet.figures(), quiet.figures());
      Report(label, full.figures(), quiet.figures());
    }
    const int64_t start = plat::monotonic_us();
    KXEndAll();
    std::printf("KXEndAll with %d channels open: %.1f ms\n", opened,
                static_cast<double>(plat::monotonic_us() - start) / 1000);
  } else {
    KXEndAll();
  }
  if (!bench::OnPath("dbus-broker") && !dbus_bus) {
    std::printf("dbus-broker is not installed: no D-Bus method call to compare with\n");
  }
#if KX_BENCH_DBUS
  bench::StopDbusAnchor();
#endif
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  if (!ok) {
    std::fprintf(stderr, "signal_bench: a signal or a round trip failed\n");
    return 1;
  }
  return 0;
}
