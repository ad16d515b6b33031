// SPDX-License-Identifier: MIT
// Windows between real processes: children forked from the test own or use
// windows and find each other only by title or by a handle they print.
#include "platform.h"
#include "testsupport.h"
#include "window_test_util.h"

#include <gtest/gtest.h>
#include <utility>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/un.h>

#include <array>
#include <grp.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kxtest::Child;
using plat::WindowHandle;
using plat::WindowMessage;

// A safety net for waits that end when what they wait for happens.
const int kWaitMs = kxtest::patient_ms(5000);

// Destroys the test's own window, also when the test fails.
struct OwnWindow {
  // A failed create leaves handle at 0, and nothing here reports it, so each test asserts a handle
  // above 0 before it goes on.
  explicit OwnWindow(const std::string& title) : handle(plat::window_create(title.c_str())) {}
  // After a failed create this passes 0, for which window_destroy finds no window and returns
  // false.
  ~OwnWindow() { plat::window_destroy(handle); }
  WindowHandle handle;
};

TEST(WindowProcesses, TwoProcessesFindEachOtherByTitleAndExchangeMessages) {
  const std::string test_title = kxtest::unique_name("WinTest");
  const std::string child_title = kxtest::unique_name("WinChild");
  // The window exists before the fork, so the child's later find by title cannot come too early.
  // The fork handler makes the child forget its copy, so there the window counts as another
  // process's and may be sent to.
  OwnWindow own(test_title);
  ASSERT_GT(own.handle, 0);

  // The lambda runs in the forked copy of this process, so the references it captures stay valid.
  // Its return value becomes the exit status checked at the end, with a different number for each
  // step that can fail.
  Child child = Child::fork_function([&] {
    const WindowHandle mine = plat::window_create(child_title.c_str());
    // Printed after the window is created, so a parent that has seen it can find the title at
    // once.
    kxtest::say("ready");
    // Answer one sent message, then talk to the test's window.
    auto m = wintest::take_within(mine, kWaitMs);
    if (!m || !m->sent) return 1;
    // The parent sends 41 and expects 42 back, which proves that the answer was computed here from
    // the record that arrived.
    plat::window_reply(mine, *m, m->lparam + 1);
    const WindowHandle test_window = plat::window_find(test_title.c_str());
    // Posted before the send below and from the same thread, so the parent must take it first. The
    // negative lparam shows that the sign survives the trip.
    if (!plat::window_post(test_window, plat::kMsgRButtonDown, 3, -655370)) return 2;
    int32_t answer = 0;
    // Blocks until the parent takes this message and replies, so the answer line cannot appear
    // before the parent's window_reply.
    if (!plat::window_send(test_window, plat::kMsgRButtonUp, 4, 17, &answer)) return 3;
    kxtest::say("answer " + std::to_string(answer));
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());

  const WindowHandle child_window = plat::window_find(child_title.c_str());
  ASSERT_GT(child_window, 0);
  // Asking for the owner opens a connection that carries no record. The owner drops it, so the
  // child's first take still returns the message sent below.
  EXPECT_EQ(plat::window_owner_pid(child_window), child.pid());
  int32_t answer = 0;
  ASSERT_TRUE(plat::window_send(child_window, plat::kMsgRButtonUp, 0, 41, &answer));
  EXPECT_EQ(answer, 42);

  auto posted = wintest::take_within(own.handle, kWaitMs);
  ASSERT_TRUE(posted);
  EXPECT_FALSE(posted->sent);
  EXPECT_EQ(posted->message, plat::kMsgRButtonDown);
  EXPECT_EQ(posted->wparam, 3u);
  EXPECT_EQ(posted->lparam, -655370);
  auto sent = wintest::take_within(own.handle, kWaitMs);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->sent);
  EXPECT_EQ(sent->message, plat::kMsgRButtonUp);
  EXPECT_EQ(sent->lparam, 17);
  // Must come before the read of the child's line: the child sits in window_send until this reply
  // reaches it, then prints the 99.
  plat::window_reply(own.handle, *sent, 99);
  EXPECT_EQ(child.read_line(kWaitMs), "answer 99");
  EXPECT_EQ(child.wait_exit(kWaitMs), 0);
}

// How the owner leaves a sent message unanswered.
enum class Abandon { kProcessExits, kWindowDestroyed, kNextMessageTaken };

// GoogleTest finds this by argument-dependent lookup, and the suite below builds its test names
// from it, so the text may hold letters, digits and underscores but no spaces or punctuation.
void PrintTo(Abandon how, std::ostream* out) {
  *out << (how == Abandon::kProcessExits      ? "ProcessExits"
           : how == Abandon::kWindowDestroyed ? "WindowDestroyed"
                                              : "NextMessageTaken");
}

class WindowAbandonsSentMessage : public testing::TestWithParam<Abandon> {};

TEST_P(WindowAbandonsSentMessage, SenderGetsTheAnswerZero) {
  const Abandon how = GetParam();
  Child child = Child::fork_function([how] {
    const WindowHandle mine = plat::window_create("");
    // The title is empty, so the parent learns of this window from the printed handle and not by a
    // find.
    kxtest::say(wintest::handle_line(mine));
    auto m = wintest::take_within(mine, kWaitMs);
    if (!m || !m->sent) return 1;
    switch (how) {
      case Abandon::kProcessExits:
        // Leaves without destroying the window. The kernel closes the descriptors, and the waiting
        // sender reads end of file.
        _exit(0);
      case Abandon::kWindowDestroyed:
        // Destroying the window closes the connection kept for the reply, which ends the sender's
        // wait.
        plat::window_destroy(mine);
        break;
      case Abandon::kNextMessageTaken:
        // Called for its side effect: a take first closes the connection of a sent message not yet
        // answered. Nothing else is waiting, so it returns false, and the result is ignored.
        plat::window_take(mine, &*m);
        break;
    }
    ::pause();  // still alive: the answer must not depend on the exit
    return 0;
  });
  // A missing or malformed line parses to 0, as does the line of a failed create, so the assertion
  // below covers these cases.
  const WindowHandle window = wintest::parse_handle_line(child.read_line(kWaitMs));
  ASSERT_GT(window, 0);
  // Starts at -1 so that the 0 checked below must have been written by window_send.
  int32_t answer = -1;
  // The message was taken, so the send counts as delivered and returns true even though nobody
  // replied.
  EXPECT_TRUE(plat::window_send(window, plat::kMsgRButtonUp, 0, -655370, &answer));
  EXPECT_EQ(answer, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowAbandonsSentMessage,
                         testing::Values(Abandon::kProcessExits, Abandon::kWindowDestroyed,
                                         Abandon::kNextMessageTaken),
                         [](const testing::TestParamInfo<Abandon>& info) {
                           return testing::PrintToString(info.param);
                         });

// How the owner goes without ever taking a sent message, and whether the
// sender had a kept connection to the window (an earlier send answered).
struct Untaken {
  bool destroy;  // the window is destroyed; else the process exits
  bool kept;
};

// Two flags give four distinct names, for example WindowDestroyedOnKeptConnection for {true,
// true}. They become test names, so the same limit on characters applies.
void PrintTo(const Untaken& how, std::ostream* out) {
  *out << (how.destroy ? "WindowDestroyed" : "ProcessExits") << (how.kept ? "OnKeptConnection" : "");
}

class WindowLeavesSentMessageUntaken : public testing::TestWithParam<Untaken> {};

// The owner sees that a message waits (its descriptor is readable) and goes
// without taking it: nothing answered, so the send is not delivered.
TEST_P(WindowLeavesSentMessageUntaken, SendIsNotDelivered) {
  const Untaken how = GetParam();
  Child child = Child::fork_function([how] {
    const WindowHandle mine = plat::window_create("");
    kxtest::say(wintest::handle_line(mine));
    // With kept set, the parent sends twice: lparam 1 is taken and answered with 5 here, and
    // lparam 2 is the one left waiting below.
    if (how.kept) {
      auto m = wintest::take_within(mine, kWaitMs);
      if (!m || !m->sent) return 1;
      plat::window_reply(mine, *m, 5);
    }
    // Waiting on the descriptor without a take makes sure the message has arrived before the
    // window goes. Leaving earlier would test a send to a missing window instead.
    const std::array<int, 1> watched = {plat::window_descriptor(mine)};
    std::array<bool, 1> ready{};
    if (plat::wait_readable(watched, ready, kWaitMs) != 1) return 2;
    if (!how.destroy) _exit(0);
    // The process then stays alive in pause, so the sender's failure has to come from the destroy
    // and not from an exit.
    plat::window_destroy(mine);
    ::pause();
    return 0;
  });
  const WindowHandle window = wintest::parse_handle_line(child.read_line(kWaitMs));
  ASSERT_GT(window, 0);
  int32_t answer = -1;
  if (how.kept) {
    // Its answer of 5 proves that the first exchange was complete before the send under test
    // begins.
    ASSERT_TRUE(plat::window_send(window, plat::kMsgRButtonUp, 0, 1, &answer, kWaitMs));
    ASSERT_EQ(answer, 5);
  }
  answer = -1;
  // Unlike a message that was taken and then abandoned, which succeeds with the answer 0, this one
  // must be reported as a failure.
  EXPECT_FALSE(plat::window_send(window, plat::kMsgRButtonUp, 0, 2, &answer, kWaitMs));
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowLeavesSentMessageUntaken,
                         testing::Values(Untaken{false, false}, Untaken{true, false},
                                         Untaken{false, true}, Untaken{true, true}),
                         [](const testing::TestParamInfo<Untaken>& info) {
                           return testing::PrintToString(info.param);
                         });

TEST(WindowProcesses, PostsFromSeveralProcessesAllArriveInOrderPerSender) {
  constexpr int kSenders = 4;
  constexpr int kPostsEach = 500;
  const std::string title = kxtest::unique_name("WinMany");
  OwnWindow own(title);
  ASSERT_GT(own.handle, 0);

  std::vector<Child> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Child::fork_function([&title, s] {
      const WindowHandle w = plat::window_find(title.c_str());
      for (int i = 0; i < kPostsEach; ++i) {
        // wparam names the sender and lparam counts its posts, so no two of the 2000 posts are
        // equal. That matters because a post identical to one still waiting is not queued twice,
        // and the count below would fall short.
        if (!plat::window_post(w, plat::kMsgRButtonDown, static_cast<uint32_t>(s), i)) return 1;
      }
      return 0;
    }));
  }

  // Holds the lparam expected next from each sender. Senders may interleave freely, but sender 2,
  // say, must show 0, then 1, then 2.
  std::array<int, kSenders> next{};
  for (int received = 0; received < kSenders * kPostsEach; ++received) {
    auto m = wintest::take_within(own.handle, kWaitMs);
    ASSERT_TRUE(m) << "after " << received << " messages";
    // Has to stop the test before the next line, which uses wparam as an index into the array of
    // four.
    ASSERT_LT(m->wparam, static_cast<uint32_t>(kSenders));
    ASSERT_EQ(m->lparam, next[m->wparam]) << "sender " << m->wparam;
    ++next[m->wparam];
  }
  // Exit status 0 means that none of a sender's posts was refused.
  for (auto& sender : senders) EXPECT_EQ(sender.wait_exit(kWaitMs), 0);
  WindowMessage extra{};
  // After exactly 2000 messages the queue must be empty, so a record delivered twice would show up
  // here.
  EXPECT_FALSE(plat::window_take(own.handle, &extra));
}

TEST(WindowProcesses, AWindowWhoseProcessEndedIsGoneForSendersAndFinders) {
  const std::string title = kxtest::unique_name("WinEnded");
  Child child = Child::fork_function([&title] {
    // The child returns without destroying the window; its names vanish when the process ends and
    // its sockets close.
    kxtest::say(wintest::handle_line(plat::window_create(title.c_str())));
    return 0;
  });
  const WindowHandle window = wintest::parse_handle_line(child.read_line(kWaitMs));
  ASSERT_GT(window, 0);
  // The exit must be complete before the checks below, since until then the window can still be
  // found and reached.
  ASSERT_EQ(child.wait_exit(kWaitMs), 0);

  EXPECT_EQ(plat::window_find(title.c_str()), 0);
  EXPECT_FALSE(plat::window_post(window, plat::kMsgRButtonDown, 0, 0));
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
  int32_t answer = -1;
  EXPECT_FALSE(plat::window_send(window, plat::kMsgRButtonUp, 0, 0, &answer));
  EXPECT_EQ(plat::window_owner_pid(window), -1);
}

// Used both as user id and as group id.
constexpr uid_t kOtherUser = 65534;

bool become_other_user() {
  // The order matters: the groups go first, because once the user id is given up the process may
  // no longer change them. Setting the real, effective and saved ids together leaves no way back
  // to root, and a failed step stops the chain.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

TEST(WindowUsers, AnotherUsersProcessCannotFindSendOrPostToAWindow) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string title = kxtest::unique_name("WinOurs");
  OwnWindow own(title);
  ASSERT_GT(own.handle, 0);

  // The child gets the handle directly, so send and post are tried on the real window although its
  // find fails.
  const WindowHandle handle = own.handle;
  Child intruder = Child::fork_function([&title, handle] {
    // Must come first, since the find and the sender's check both go by the effective user id.
    // Status 10 keeps a failed switch apart from the failures 1 to 6.
    if (!become_other_user()) return 10;
    if (plat::window_find(title.c_str()) != 0) return 1;
    int32_t answer = 0;
    // The connect itself can succeed. The refusal comes from comparing the listener's user with
    // the caller's before a record is written.
    if (plat::window_send(handle, plat::kMsgRButtonUp, 0, 1, &answer)) return 2;
    if (plat::last_error() != plat::kErrorAccessDenied) return 3;
    if (plat::window_post(handle, plat::kMsgRButtonDown, 0, 2)) return 4;
    if (plat::window_owner_pid(handle) != -1) return 5;
    // A sender that skips its own check is still dropped by the owner.
    const int raw = wintest::raw_connect(handle);
    const wintest::RawRecord record{.message = plat::kMsgRButtonDown, .wparam = 0, .lparam = 3};
    // Success here means only that the kernel queued the record on the connection; the owner
    // decides what becomes of it when it accepts.
    if (raw < 0 || ::send(raw, &record, sizeof record, 0) != sizeof record) return 6;
    ::close(raw);
    return 0;
  });
  // Once the child has exited, everything it tried has already reached the listener, so the single
  // take below sees all of it.
  ASSERT_EQ(intruder.wait_exit(kWaitMs), 0);

  WindowMessage m{};
  // The three attempts carry lparam 1, 2 and 3, so on failure the printed value tells whether the
  // send, the post or the raw record got through.
  EXPECT_FALSE(plat::window_take(own.handle, &m)) << "took lparam " << m.lparam;
  // The dropped connections must not leave the descriptor readable, or an event loop would keep
  // waking for nothing.
  EXPECT_FALSE(wintest::readable(plat::window_descriptor(own.handle), 0));
}

// Any user can bind names that claim our user and our title. A window of
// another user planted that way, with a handle lower than ours, must not hide
// our window from a find.
TEST(WindowUsers, ATitlePlantedByAnotherUserDoesNotHideOurs) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string title = kxtest::unique_name("WinPlanted");  // letters and digits only
  // Read before the fork, because in the child geteuid gives the other user's id after the switch.
  const uid_t ours = ::geteuid();
  Child planter = Child::fork_function([&title, ours] {
    if (!become_other_user()) return 10;
    // A real window of the other user, published under our user's title name
    // with the lowest possible handle.
    const WindowHandle theirs = plat::window_create("");
    if (theirs <= 0) return 11;
    std::array<char, 108> name{};
    // Writing starts at the second byte, which leaves the zero byte that marks an abstract name.
    // Handle 1 appears as 00000001.
    const int length = std::snprintf(name.data() + 1, name.size() - 1, "kx-title/%u/%08x/%s",
                                     static_cast<unsigned>(ours), 1u, title.c_str());
    std::array<char, 108> window{};
    // Binding the matching window name as well means that handle 1 leads to a live listener, so it
    // has to be rejected for its user and not because nothing answers.
    const int window_length =
        std::snprintf(window.data() + 1, window.size() - 1, "kx-win/%08x", 1u);
    for (auto [text, size] : {std::pair{name.data(), length}, std::pair{window.data(), window_length}}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Copies the leading zero byte and the text, without the terminator.
      std::memcpy(address.sun_path, text, static_cast<std::size_t>(size) + 1);
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      // The length is part of an abstract name. Counting more than the zero byte and the text
      // would bind a different name, with zero bytes at its end.
      const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
      // The descriptors are left open on purpose: the names last as long as the sockets, and the
      // pause below keeps the process holding them.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), address_length) != 0 ||
          ::listen(fd, 16) != 0)
        return 12;
    }
    kxtest::say("ready");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(planter.wait_ready(kWaitMs));
  OwnWindow own(title);
  // A handle above 1 guarantees that the planted one is lower and so comes first among the
  // matches.
  ASSERT_GT(own.handle, 1);
  EXPECT_EQ(plat::window_find(title.c_str()), own.handle);
}

// However many such names another user binds, listening or not, with the
// lowest handles there are: none of them passes for our window, and ours is
// found among them.
TEST(WindowUsers, AnyNumberOfPlantedTitlesNeitherPassForOursNorHideIt) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  constexpr unsigned kPlanted = 600;
  const std::string title = kxtest::unique_name("WinFlood");  // letters and digits only
  const uid_t ours = ::geteuid();
  Child planter = Child::fork_function([&title, ours] {
    if (!become_other_user()) return 10;
    for (unsigned handle = 1; handle <= kPlanted; ++handle) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const int size = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                     "kx-title/%u/%08x/%s", static_cast<unsigned>(ours), handle,
                                     title.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 11;
      // Even handles listen and odd ones are merely bound, which gives 300 of each kind.
      if (handle % 2 == 0 && ::listen(fd, 16) != 0) return 12;
    }
    kxtest::say("ready");
    ::pause();
    return 0;
  });
  ASSERT_TRUE(planter.wait_ready(kWaitMs));
  // Checked before our window exists, so that any handle returned here could come only from a
  // planted name.
  EXPECT_EQ(plat::window_find(title.c_str()), 0);
  OwnWindow own(title);
  ASSERT_GT(own.handle, 0);
  // The same find is repeated with the planted names still bound, and now it must return our
  // handle.
  EXPECT_EQ(plat::window_find(title.c_str()), own.handle);
}

TEST(WindowUsers, AWindowOfAnotherUserRefusesOurs) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string title = kxtest::unique_name("WinTheirs");
  Child owner = Child::fork_function([&title] {
    if (!become_other_user()) return 10;
    // Created after the switch, so the title is published under the other user's id.
    const WindowHandle mine = plat::window_create(title.c_str());
    kxtest::say(wintest::handle_line(mine));
    // Report whatever reaches the window until the test ends us.
    for (;;) {
      // A timeout simply starts another wait. A message that did arrive would be printed with its
      // lparam, 1 for the send or 2 for the post.
      if (auto m = wintest::take_within(mine, 60000)) kxtest::say("got " + std::to_string(m->lparam));
    }
  });
  const WindowHandle window = wintest::parse_handle_line(owner.read_line(kWaitMs));
  ASSERT_GT(window, 0);

  // A find looks for title names under the caller's own user id, so this window does not match
  // although its title is the same.
  EXPECT_EQ(plat::window_find(title.c_str()), 0);
  int32_t answer = -1;
  EXPECT_FALSE(plat::window_send(window, plat::kMsgRButtonUp, 0, 1, &answer));
  EXPECT_EQ(plat::last_error(), plat::kErrorAccessDenied);
  EXPECT_FALSE(plat::window_post(window, plat::kMsgRButtonDown, 0, 2));
  EXPECT_EQ(plat::last_error(), plat::kErrorAccessDenied);
  EXPECT_EQ(plat::window_owner_pid(window), -1);
  // Silence for 300 ms shows that the refused send and post left nothing for the owner to take.
  EXPECT_EQ(owner.read_line(300), std::nullopt);
}

}  // namespace
