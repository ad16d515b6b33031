// SPDX-License-Identifier: MIT
// window_bench: what a platform window message costs against the raw
// sockets it is built on, measured in the same run.
//
//   window_bench [ITERATIONS]
//
// Round trips (16-byte request, 4-byte answer, another process answering):
//   window send        window_send to a window whose owner polls its descriptor
//   raw connection     socket, connect, send, recv, close against a bare listener
//                      that polls, accepts, reads and answers: the same pattern
//                      without the window's checks and bookkeeping
//   raw socket pair    send and recv on one connected SOCK_SEQPACKET pair: the
//                      floor, two context switches and nothing else
// Posts (one way, the last one followed by a round trip so that all arrived):
//   window post        window_post
//   raw connection     socket, connect, send, close
// Finding a window by title, against one read of /proc/net/unix (what a find
// cost before the kernel's socket list was asked).
// The round trips and the find are measured twice: as the machine stands,
// and with 1000 unrelated unix sockets open (a busy desktop).
#include "machine_load.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kStopMessage = 0x7fff;

struct Request {
  uint32_t kind, message, wparam;
  int32_t lparam;
};

// A forked process serving one of the measurements until it is killed.
class Server {
 public:
  template <typename Body>
  explicit Server(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  pid_t pid_;
};

sockaddr_un abstract(std::string_view name, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Waits for a line on a pipe: the server's "ready".
void wait_for(int fd) {
  char c;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

double per_op_us(int64_t start, int iterations) {
  return static_cast<double>(plat::monotonic_us() - start) / iterations;
}

void serve_window(const char* title, int ready_fd) {
  const plat::WindowHandle w = plat::window_create(title);
  ::write(ready_fd, "r", 1);
  pollfd watch{plat::window_descriptor(w), POLLIN, 0};
  for (;;) {
    ::poll(&watch, 1, -1);
    plat::WindowMessage m;
    while (plat::window_take(w, &m)) {
      if (m.sent) plat::window_reply(w, m, m.lparam);
    }
  }
}

void serve_raw_listener(const char* name, int ready_fd) {
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t length;
  const sockaddr_un a = abstract(name, &length);
  ::bind(listener, reinterpret_cast<const sockaddr*>(&a), length);
  ::listen(listener, SOMAXCONN);
  ::write(ready_fd, "r", 1);
  pollfd watch{listener, POLLIN, 0};
  for (;;) {
    ::poll(&watch, 1, -1);
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      Request r;
      if (::recv(c, &r, sizeof r, 0) == sizeof r && r.kind == 1) ::send(c, &r.lparam, 4, MSG_NOSIGNAL);
      ::close(c);
    }
  }
}

void serve_pair(int fd) {
  Request r;
  while (::recv(fd, &r, sizeof r, 0) == sizeof r) ::send(fd, &r.lparam, 4, MSG_NOSIGNAL);
}

int raw_connect(const char* name) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  socklen_t length;
  const sockaddr_un a = abstract(name, &length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool raw_round_trip(const char* name, uint32_t kind, int32_t value) {
  const int fd = raw_connect(name);
  if (fd < 0) return false;
  const Request r{kind, plat::kMsgRButtonUp, 0, value};
  int32_t answer = 0;
  const bool ok = ::send(fd, &r, sizeof r, 0) == sizeof r &&
                  (kind != 1 || ::recv(fd, &answer, 4, 0) == 4);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::atoi(argv[1]) <= 0))) {
    std::fprintf(stderr, "usage: %s [ITERATIONS]   (default 20000)\n", argv[0]);
    return 2;
  }
  const int n = argc == 2 ? std::atoi(argv[1]) : 20000;
  char title[64];
  char raw_name[64];
  plat::format(title, "window_bench-%d", static_cast<int>(::getpid()));
  plat::format(raw_name, "window_bench-raw-%d", static_cast<int>(::getpid()));

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  Server window_server([&] { serve_window(title, ready[1]); });
  Server raw_server([&] { serve_raw_listener(raw_name, ready[1]); });
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  Server pair_server([&] { serve_pair(pair[1]); });
  wait_for(ready[0]);
  wait_for(ready[0]);
  const plat::WindowHandle w = plat::window_find(title);
  if (w == 0) {
    std::fprintf(stderr, "window_bench: the bench window cannot be found\n");
    return 1;
  }

  // Warm up every path once before measuring.
  int32_t answer = 0;
  for (int i = 0; i < 1000; ++i) {
    plat::window_send(w, plat::kMsgRButtonUp, 0, i, &answer);
    raw_round_trip(raw_name, 1, i);
  }

  struct RoundTrips {
    double window_send_us, raw_connection_us, raw_pair_us, find_us, proc_scan_us;
  };
  // The machine may be busy with other work: the three round trips take
  // turns in short rounds, and each figure is the median over the rounds,
  // so that all of them see the same conditions.
  constexpr int kRounds = 25;
  const int per_round = std::max(1, n / kRounds);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto measure = [&](RoundTrips* r) {
    std::vector<double> window_rounds, raw_rounds, pair_rounds;
    for (int round = 0; round < kRounds; ++round) {
      int64_t start = plat::monotonic_us();
      for (int i = 0; i < per_round; ++i) {
        if (!plat::window_send(w, plat::kMsgRButtonUp, 0, i, &answer) || answer != i) {
          std::fprintf(stderr, "window_bench: send %d failed\n", i);
          return false;
        }
      }
      window_rounds.push_back(per_op_us(start, per_round));
      start = plat::monotonic_us();
      for (int i = 0; i < per_round; ++i) {
        if (!raw_round_trip(raw_name, 1, i)) return false;
      }
      raw_rounds.push_back(per_op_us(start, per_round));
      start = plat::monotonic_us();
      for (int i = 0; i < per_round; ++i) {
        const Request q{1, plat::kMsgRButtonUp, 0, i};
        if (::send(pair[0], &q, sizeof q, 0) != sizeof q || ::recv(pair[0], &answer, 4, 0) != 4) return false;
      }
      pair_rounds.push_back(per_op_us(start, per_round));
    }
    r->window_send_us = median(window_rounds);
    r->raw_connection_us = median(raw_rounds);
    r->raw_pair_us = median(pair_rounds);
    const int finds = std::max(1, n / 20);
    int64_t start = plat::monotonic_us();
    for (int i = 0; i < finds; ++i) {
      if (plat::window_find(title) != w) return false;
    }
    r->find_us = per_op_us(start, finds);
    start = plat::monotonic_us();
    static char text[1 << 16];
    for (int i = 0; i < finds; ++i) {
      const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
      while (::read(fd, text, sizeof text) > 0) {
      }
      ::close(fd);
    }
    r->proc_scan_us = per_op_us(start, finds);
    return true;
  };
  RoundTrips quiet{}, crowded{};
  if (!measure(&quiet)) return 1;
  {
    kxtest::SocketCrowd crowd(1000);
    if (!crowd.ready()) {
      std::fprintf(stderr, "window_bench: cannot open 1000 unrelated sockets\n");
      return 1;
    }
    if (!measure(&crowded)) return 1;
  }
  const double window_send_us = quiet.window_send_us;
  const double raw_connection_us = quiet.raw_connection_us;
  const double raw_pair_us = quiet.raw_pair_us;
  int64_t start = 0;

  // Posts: a full queue is waited out, which the measurement includes.
  int busy = 0;
  start = plat::monotonic_us();
  for (int i = 0; i < n; ++i) {
    while (!plat::window_post(w, plat::kMsgRButtonDown, 0, i)) ++busy;
  }
  plat::window_send(w, kStopMessage, 0, 0, &answer);
  const double window_post_us = per_op_us(start, n);

  start = plat::monotonic_us();
  for (int i = 0; i < n; ++i) {
    while (!raw_round_trip(raw_name, 2, i)) {
    }
  }
  raw_round_trip(raw_name, 1, 0);
  const double raw_post_us = per_op_us(start, n);

  std::printf("window_bench: %d iterations each\n", n);
  for (const auto& [label, r] : {std::pair{"as it stands", quiet}, std::pair{"1000 other sockets", crowded}}) {
    std::printf("%-18s send round trip: window %6.2f us | raw socket pair %6.2f us  ratio %.2f (goal <= 2)"
                " | raw connection %6.2f us  ratio %.2f\n",
                label, r.window_send_us, r.raw_pair_us, r.window_send_us / r.raw_pair_us,
                r.raw_connection_us, r.window_send_us / r.raw_connection_us);
    std::printf("%-18s find by title:   window %6.2f us | one read of /proc/net/unix %6.2f us  ratio %.2f\n",
                label, r.find_us, r.proc_scan_us, r.find_us / r.proc_scan_us);
  }
  std::printf("send round trip with 1000 other sockets against without: ratio %.2f\n",
              crowded.window_send_us / quiet.window_send_us);
  std::printf("post              window %7.2f us (%.0f/s) | raw connection %7.2f us (%.0f/s)"
              "  ratio %.2f%s\n",
              window_post_us, 1e6 / window_post_us, raw_post_us, 1e6 / raw_post_us,
              window_post_us / raw_post_us, busy ? "  (queue was full at times)" : "");
  std::printf("goal: send round trip within 2x of the raw socket pair: %s\n",
              quiet.window_send_us <= 2 * quiet.raw_pair_us && crowded.window_send_us <= 2 * crowded.raw_pair_us
                  ? "met"
                  : "NOT met");
  (void)window_send_us;
  (void)raw_connection_us;
  (void)raw_pair_us;
  return 0;
}
