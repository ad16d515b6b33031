// SPDX-License-Identifier: MIT
// Windows: the take that follows one that found nothing, the first after a
// wake-up, which looks at the connection heard from last before the others.
// Whoever writes, it must find what waits, keep each sender's order, let
// nobody flood the others out and leave sent messages answerable.
#include "platform.h"
#include "testsupport.h"
#include "window_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using plat::WindowHandle;
using plat::WindowMessage;
using wintest::Windows;

constexpr uint32_t kDown = plat::kMsgRButtonDown;

// Raw connections playing senders, connected on their first write.
class Peers {
 public:
  explicit Peers(WindowHandle window) : window_(window) {}
  ~Peers() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool write(std::size_t peer, int32_t lparam) {
    if (fds_[peer] < 0) fds_[peer] = wintest::raw_connect(window_);
    const wintest::RawRecord record{.message = kDown, .wparam = 0, .lparam = lparam};
    return ::send(fds_[peer], &record, sizeof record, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof record);
  }
  void hang_up(std::size_t peer) {
    ::close(fds_[peer]);
    fds_[peer] = -1;
  }

 private:
  WindowHandle window_;
  std::array<int, 3> fds_{-1, -1, -1};
};

// 'w' raw peer writes a post, 'p' this thread posts (window_post, which
// moves to a new connection while its last post is unread), 'x' raw peer
// hangs up, 't' take that must give lparam (0: must find nothing and leave
// the descriptor quiet), 'r' the descriptor must be readable.
struct Step {
  char op;
  std::size_t peer;
  int32_t lparam;
};
struct WakeUpCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const WakeUpCase& c, std::ostream* out) { *out << c.name; }

class WindowTakeAfterWakeUp : public testing::TestWithParam<WakeUpCase> {};

TEST_P(WindowTakeAfterWakeUp, FindsWhatWaitsInEachSendersOrder) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinWake"));
  ASSERT_GT(w, 0);
  const int fd = plat::window_descriptor(w);
  Peers peers(w);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    WindowMessage m{};
    switch (step.op) {
      case 'w':
        ASSERT_TRUE(peers.write(step.peer, step.lparam));
        break;
      case 'p':
        ASSERT_TRUE(plat::window_post(w, kDown, 0, step.lparam));
        break;
      case 'x':
        peers.hang_up(step.peer);
        break;
      case 'r':
        EXPECT_TRUE(wintest::readable(fd, 0));
        break;
      case 't':
        if (step.lparam == 0) {
          EXPECT_FALSE(plat::window_take(w, &m)) << "got " << m.lparam;
          EXPECT_FALSE(wintest::readable(fd, 0));
        } else {
          ASSERT_TRUE(plat::window_take(w, &m)) << "wanted " << step.lparam;
          EXPECT_EQ(m.lparam, step.lparam);
        }
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTakeAfterWakeUp,
    testing::Values(
        // Two records read at once: the one left keeps the descriptor readable.
        WakeUpCase{"TheSenderHeardLastWritesAgain",
                   {{'w', 0, 1}, {'t', 0, 1}, {'t', 0, 0}, {'w', 0, 2}, {'w', 0, 3}, {'t', 0, 2},
                    {'r', 0, 0}, {'t', 0, 3}, {'t', 0, 0}}},
        WakeUpCase{"AnotherConnectionWrites",
                   {{'w', 0, 1}, {'w', 1, 2}, {'t', 0, 1}, {'t', 0, 2}, {'t', 0, 0}, {'w', 0, 3},
                    {'t', 0, 3}, {'t', 0, 0}}},
        WakeUpCase{"ANewConnectionWrites",
                   {{'w', 0, 1}, {'t', 0, 1}, {'t', 0, 0}, {'w', 1, 2}, {'t', 0, 2}, {'t', 0, 0}}},
        WakeUpCase{"TheSenderHeardLastHangsUp",
                   {{'w', 0, 1}, {'w', 1, 2}, {'t', 0, 1}, {'t', 0, 2}, {'t', 0, 0}, {'x', 1, 0},
                    {'w', 0, 3}, {'t', 0, 3}, {'t', 0, 0}}},
        WakeUpCase{"AWriteBetweenTakesIsFound",
                   {{'w', 0, 1}, {'t', 0, 1}, {'t', 0, 0}, {'w', 0, 2}, {'t', 0, 2}, {'w', 1, 3},
                    {'t', 0, 3}, {'t', 0, 0}}},
        WakeUpCase{"OneSenderMovesToNewConnections",
                   {{'p', 0, 1}, {'t', 0, 1}, {'t', 0, 0}, {'p', 0, 2}, {'p', 0, 3}, {'p', 0, 4},
                    {'t', 0, 2}, {'t', 0, 3}, {'t', 0, 4}, {'t', 0, 0}}}),
    [](const testing::TestParamInfo<WakeUpCase>& info) { return std::string(info.param.name); });

// A sender heard from last that writes a hundred records at once on its
// connection: a sender with an older connection still gets through within
// a few takes, and the flood comes out whole, in order.
TEST(WindowTakeAfterWakeUpFlood, AFloodingSenderDoesNotHoldUpAnother) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinFlood"));
  ASSERT_GT(w, 0);
  ASSERT_TRUE(plat::window_post(w, kDown, 0, 1));  // this thread's connection, the older
  WindowMessage m{};
  ASSERT_TRUE(plat::window_take(w, &m));
  Peers peers(w);
  ASSERT_TRUE(peers.write(0, 1000));
  ASSERT_TRUE(plat::window_take(w, &m));
  ASSERT_EQ(m.lparam, 1000);
  ASSERT_FALSE(plat::window_take(w, &m));

  constexpr int kFlood = 100;
  for (int i = 1; i <= kFlood; ++i) ASSERT_TRUE(peers.write(0, 1000 + i)) << i;
  ASSERT_TRUE(plat::window_post(w, kDown, 0, 2));

  int next_of_flood = 1001;
  int taken_before_other = 0;
  bool other_seen = false;
  while (plat::window_take(w, &m)) {
    if (m.lparam == 2) {
      ASSERT_FALSE(other_seen);
      other_seen = true;
      continue;
    }
    ASSERT_EQ(m.lparam, next_of_flood++);
    if (!other_seen) ++taken_before_other;
  }
  EXPECT_TRUE(other_seen);
  EXPECT_LE(taken_before_other, 8);
  EXPECT_EQ(next_of_flood, 1001 + kFlood);
}

// A sent message taken first after a wake-up is answered on its own
// connection, and one left unanswered gets 0 from the next take.
TEST(WindowTakeAfterWakeUpSend, SentMessagesAreAnsweredAndAForgottenOneGetsZero) {
  constexpr int kSends = 4;
  std::array<int32_t, kSends> answers{};
  std::jthread sender;  // joined after the window has gone, also when the test fails
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinWakeSend"));
  ASSERT_GT(w, 0);
  sender = std::jthread([w, &answers] {
    for (int i = 0; i < kSends; ++i) {
      if (!plat::window_send(w, plat::kMsgRButtonUp, 0, i, &answers[i])) answers[i] = -1;
    }
  });
  for (int i = 0; i < kSends; ++i) {
    auto m = wintest::take_within(w, 5000);  // takes, finds nothing, waits, takes again
    ASSERT_TRUE(m) << i;
    ASSERT_TRUE(m->sent);
    ASSERT_EQ(m->lparam, i);
    if (i != 2) plat::window_reply(w, *m, 10 * (i + 1));
  }
  sender.join();
  WindowMessage none{};
  EXPECT_FALSE(plat::window_take(w, &none));
  EXPECT_EQ(answers, (std::array<int32_t, kSends>{10, 20, 0, 40}));
}

}  // namespace
