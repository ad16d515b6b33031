// SPDX-License-Identifier: MIT
// The floor of the road: its platform operations without library and tick.
#include "e2e_bench.h"

#include <cstddef>
#include <sys/wait.h>

namespace e2ebench {
namespace {

constexpr int kRawRounds = 2000;

}  // namespace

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

}  // namespace e2ebench
