// SPDX-License-Identifier: MIT
// Windows within one process: titles and finding, the queue, the
// descriptor, and senders that misbehave.
#include "platform.h"
#include "testsupport.h"
#include "window_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using plat::WindowHandle;
using plat::WindowMessage;

using wintest::Windows;

// Adds whole copies of filler while the result stays within length bytes, so a multi-byte
// character is never cut in half. A one-byte filler reaches length exactly; a three-byte one such
// as "受" may stop one or two bytes short. The filler must not be empty, or the loop would not end.
std::string padded(std::string title, const std::string& filler, std::size_t length) {
  while (title.size() + filler.size() <= length) title += filler;
  return title;
}

TEST(WindowTitles, EveryTitleIsFoundAndOnlyByItself) {
  const std::string base = kxtest::unique_name("WinT");
  // Titles whose names must not collide: an escaped byte against its
  // escape text, hashed long titles against each other and against a title
  // that looks like a hash.
  const std::vector<std::string> titles = {
      base,
      base + " with spaces",
      base + "データ受信",
      base + "A",
      base + "%41",
      base + "#0123456789abcdef",
      base + "line\nbreak",
      padded(base, "x", plat::kWindowTitleMax),
      padded(base, "受", plat::kWindowTitleMax),
      padded(base, "信", plat::kWindowTitleMax),
  };
  Windows windows;
  // Runs parallel to titles: handles[i] is the window created with titles[i], which the lookups
  // below rely on.
  std::vector<WindowHandle> handles;
  for (const auto& title : titles) {
    handles.push_back(windows.create(title));
    ASSERT_GT(handles.back(), 0) << title;
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(plat::window_find(titles[i].c_str()), handles[i]) << titles[i];
    // The near miss has the same length and differs only in its last byte. For the titles ending
    // in Japanese text this cuts the last character apart, so the lookup also meets bytes that are
    // not valid UTF-8. For base + "A" the shortened title is base itself, and that case is left
    // out.
    const std::string near = titles[i].substr(0, titles[i].size() - 1);
    if (near != base) {
      EXPECT_EQ(plat::window_find((near + "?").c_str()), 0) << titles[i];
    }
  }
  EXPECT_EQ(plat::window_find((base + "-missing").c_str()), 0);
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
}

TEST(WindowTitles, TitleChangesAndTooLongTitlesAreRefused) {
  Windows windows;
  const std::string before = kxtest::unique_name("WinBefore");
  const std::string after = kxtest::unique_name("WinAfter");
  const WindowHandle w = windows.create(before);
  ASSERT_GT(w, 0);
  ASSERT_TRUE(plat::window_set_title(w, after.c_str()));
  EXPECT_EQ(plat::window_find(before.c_str()), 0);
  EXPECT_EQ(plat::window_find(after.c_str()), w);
  EXPECT_TRUE(plat::window_set_title(w, after.c_str()));  // again: the relay does on activation
  EXPECT_EQ(plat::window_find(after.c_str()), w);

  // One byte over the limit. The refusal must come before anything changes, so the window is
  // looked up once more under the title it already had.
  const std::string too_long(plat::kWindowTitleMax + 1, 'x');
  EXPECT_FALSE(plat::window_set_title(w, too_long.c_str()));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  EXPECT_EQ(plat::window_find(after.c_str()), w);  // unchanged
  EXPECT_EQ(plat::window_create(too_long.c_str()), 0);
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
}

TEST(WindowTitles, FirstMatchIsTheLowestHandleAndTheNextOneTakesOver) {
  Windows windows;
  const std::string title = kxtest::unique_name("WinSame");
  const WindowHandle a = windows.create(title);
  const WindowHandle b = windows.create(title);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  // Which of the two handles is lower is not assumed from the order of creation, hence min and
  // max. The assertion that they differ keeps these from naming the same window.
  EXPECT_EQ(plat::window_find(title.c_str()), std::min(a, b));
  plat::window_destroy(std::min(a, b));
  EXPECT_EQ(plat::window_find(title.c_str()), std::max(a, b));
}

TEST(WindowQueue, DescriptorStaysReadableWhileMessagesWaitAndTheyComeInOrder) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinQ"));
  const int fd = plat::window_descriptor(w);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(wintest::readable(fd, 0));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(plat::window_post(w, plat::kMsgRButtonDown, 7, i));

  // The descriptor is checked before every take, not just the first: after message 1 is taken, 2
  // and 3 still wait and must keep it readable without a new post to wake it. An owner may
  // therefore take one message per wake-up and lose nothing.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wintest::readable(fd, 1000)) << "before message " << i;
    WindowMessage m{};
    ASSERT_TRUE(plat::window_take(w, &m));
    EXPECT_EQ(m.message, plat::kMsgRButtonDown);
    EXPECT_EQ(m.wparam, 7u);
    EXPECT_EQ(m.lparam, i);
    EXPECT_FALSE(m.sent);
  }
  // With the third message gone the descriptor must fall quiet at once, and a take returns false
  // with kErrorSemTimeout, the error that stands for an empty queue.
  EXPECT_FALSE(wintest::readable(fd, 0));
  WindowMessage m{};
  EXPECT_FALSE(plat::window_take(w, &m));
  EXPECT_EQ(plat::last_error(), plat::kErrorSemTimeout);
}

TEST(WindowQueue, HoldsThousandsOfPostsThenReportsItFullLosingNone) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinFull"));
  // The counter is also the lparam of the next post, so the accepted posts carry 0 to posted - 1
  // without gaps. The post that is refused leaves the counter alone; the bound of 10000 ends the
  // loop should the queue never fill.
  int posted = 0;
  while (posted < 10000 && plat::window_post(w, plat::kMsgRButtonDown, 0, posted)) ++posted;
  EXPECT_EQ(plat::last_error(), plat::kErrorBusy);
  EXPECT_GE(posted, 4000);

  for (int i = 0; i < posted; ++i) {
    WindowMessage m{};
    ASSERT_TRUE(plat::window_take(w, &m)) << i;
    ASSERT_EQ(m.lparam, i);
  }
  // A refused post must not have been queued after all: one more take would bring it out here. The
  // post that follows shows that draining the queue makes it accept messages again.
  WindowMessage m{};
  EXPECT_FALSE(plat::window_take(w, &m));
  EXPECT_TRUE(plat::window_post(w, plat::kMsgRButtonDown, 0, 0));
}

// A repeated post identical to one still waiting untaken (message,
// parameters and coordinates) is not queued; a repeat of one already taken
// is, and so is every first post, alike or not: two notifications of two
// messages never merge. Each step posts, repeats or takes; a take names the
// lparam it must get, 0 for none.
struct Step {
  char op;  // 'p' post, 'r' repeat, 't' take
  uint32_t message;
  uint32_t wparam;
  // Since 0 in a take means that the queue must be empty, posts and repeats in the cases need an
  // lparam other than 0.
  int32_t lparam;
};
struct RepeatCase {
  // Also becomes the suffix of the generated test's name, so googletest requires it to be unique
  // and made of letters, digits and underscores only.
  const char* name;
  std::vector<Step> steps;
};

constexpr uint32_t kDown = plat::kMsgRButtonDown;
constexpr uint32_t kUp = plat::kMsgRButtonUp;

class WindowRepeatedPosts : public testing::TestWithParam<RepeatCase> {};

TEST_P(WindowRepeatedPosts, AreQueuedOnceWhileWaiting) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinRep"));
  for (const Step& step : GetParam().steps) {
    if (step.op == 'p') {
      ASSERT_TRUE(plat::window_post(w, step.message, step.wparam, step.lparam));
      continue;
    }
    // A repeat that is dropped as a copy still reports success, so the result does not tell
    // whether it was queued. Only the takes that follow show it.
    if (step.op == 'r') {
      ASSERT_TRUE(plat::window_post_repeat(w, step.message, step.wparam, step.lparam));
      continue;
    }
    WindowMessage m{};
    // The step's message and wparam are not looked at here. The descriptor is checked as well,
    // since a dropped repeat must not leave a wake-up behind.
    if (step.lparam == 0) {
      EXPECT_FALSE(plat::window_take(w, &m)) << "got " << m.lparam;
      EXPECT_FALSE(wintest::readable(plat::window_descriptor(w), 0));
      continue;
    }
    ASSERT_TRUE(plat::window_take(w, &m)) << "wanted " << step.lparam;
    EXPECT_EQ(m.lparam, step.lparam);
    EXPECT_EQ(m.message, step.message);
    EXPECT_EQ(m.wparam, step.wparam);
  }
}

// In the first case the last repeat of 1 is dropped although 2 was posted in between: the copy
// need not be the newest in the queue. In the second, 1 has been taken, so the repeat of 2 is
// dropped while that of 1 goes to the end, giving 2, 3, 1. In the third only the last repeat
// equals the first post in all its values. In the fourth the two equal posts both come out and the
// repeat adds no third.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowRepeatedPosts,
    testing::Values(
        RepeatCase{"RepeatsBehindTheFirstAreDropped",
                   {{'p', kDown, 0, 1}, {'r', kDown, 0, 1}, {'r', kDown, 0, 1}, {'p', kDown, 0, 2},
                    {'r', kDown, 0, 1}, {'t', kDown, 0, 1}, {'t', kDown, 0, 2}, {'t', 0, 0, 0}}},
        RepeatCase{"ARepeatOfOneTakenIsNew",
                   {{'p', kDown, 0, 1}, {'p', kDown, 0, 2}, {'p', kDown, 0, 3}, {'t', kDown, 0, 1},
                    {'r', kDown, 0, 2}, {'r', kDown, 0, 1}, {'t', kDown, 0, 2}, {'t', kDown, 0, 3},
                    {'t', kDown, 0, 1}, {'t', 0, 0, 0}}},
        RepeatCase{"DifferentMessageOrWparamIsNoCopy",
                   {{'p', kDown, 0, 1}, {'r', kUp, 0, 1}, {'r', kDown, 9, 1}, {'r', kDown, 0, 1},
                    {'t', kDown, 0, 1}, {'t', kUp, 0, 1}, {'t', kDown, 9, 1}, {'t', 0, 0, 0}}},
        RepeatCase{"FirstPostsAreNeverMerged",
                   {{'p', kDown, 0, 1}, {'p', kDown, 0, 1}, {'r', kDown, 0, 1}, {'t', kDown, 0, 1},
                    {'t', kDown, 0, 1}, {'t', 0, 0, 0}}}),
    [](const testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

TEST(WindowQueue, ASentMessageIsNeverTakenForACopyOfAPost) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinRepSend"));
  ASSERT_TRUE(plat::window_post(w, kUp, 0, 5));
  int32_t answer = 0;
  // The send needs a thread of its own, because it waits for an answer that this thread gives.
  // Message and parameters equal those of the waiting post, so only the sent flag tells the two
  // apart.
  std::thread sender([w, &answer] { plat::window_send(w, kUp, 0, 5, &answer); });
  auto first = wintest::take_within(w, 1000);
  auto second = wintest::take_within(w, 1000);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->sent);
  EXPECT_TRUE(second->sent);
  // The reply has to come before the join, as the sender is still waiting for it inside
  // window_send.
  plat::window_reply(w, *second, 77);
  sender.join();
  EXPECT_EQ(answer, 77);
}

// Senders keep their connection to a window. Threads of one process keep
// their own: each gets the answers to its own sent messages, and its posts
// and sends come out in the order it made them, also when a post is still
// unread as the next message goes.
TEST(WindowConnections, ThreadsOfOneProcessGetTheirOwnAnswersAndKeepTheirOrder) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 200;
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinThreads"));
  // Each thread writes only its own element, and the array is read after the joins, so no lock is
  // needed.
  std::array<int, kThreads> wrong_answers{};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([w, t, &wrong_answers] {
      for (int i = 0; i < kRounds; ++i) {
        // The lparam serves as a sequence number per thread: even for posts, odd for sends. Thread
        // 2 in round 5 posts 10, sends 11 and expects the answer 2011. The highest lparam is 399,
        // so answers meant for different threads never coincide. A post that gets lost shows as a
        // gap where the messages are taken.
        plat::window_post(w, plat::kMsgRButtonDown, static_cast<uint32_t>(t), 2 * i);
        int32_t answer = 0;
        if (!plat::window_send(w, plat::kMsgRButtonUp, static_cast<uint32_t>(t), 2 * i + 1, &answer) ||
            answer != 1000 * t + 2 * i + 1) {
          ++wrong_answers[t];
        }
      }
    });
  }
  std::array<int, kThreads> next{};
  for (int taken = 0; taken < kThreads * kRounds * 2; ++taken) {
    auto m = wintest::take_within(w, 5000);
    ASSERT_TRUE(m) << "after " << taken << " messages";
    // Checked before wparam is used as an index into next.
    ASSERT_LT(m->wparam, static_cast<uint32_t>(kThreads));
    ASSERT_EQ(m->lparam, next[m->wparam]) << "thread " << m->wparam;
    ASSERT_EQ(m->sent, m->lparam % 2 == 1);
    ++next[m->wparam];
    if (m->sent) plat::window_reply(w, *m, 1000 * static_cast<int32_t>(m->wparam) + m->lparam);
  }
  for (auto& s : senders) s.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong_answers[t], 0) << "thread " << t;
}

// A window full of connections drops the oldest one that has nothing to
// say, which may be a sender's kept connection. That sender's next
// messages still arrive, in order, and its send is answered.
TEST(WindowConnections, AKeptConnectionDroppedToMakeRoomIsReplacedWithoutLoss) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinDropped"));
  // Keeps the two threads in step: the sender sets 1 once its first post is out, and this thread
  // sets 2 once the window has met the crowd of stalled connections. Only then does the sender
  // write again.
  std::atomic<int> step{0};
  std::atomic<int32_t> answer{-1};
  std::atomic<bool> posted{false};
  std::thread sender([&] {
    plat::window_post(w, plat::kMsgRButtonDown, 0, 1);  // makes the connection kept
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    posted = plat::window_post(w, plat::kMsgRButtonDown, 0, 2);
    int32_t value = 0;
    if (plat::window_send(w, plat::kMsgRButtonUp, 0, 3, &value)) answer = value;
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto first = wintest::take_within(w, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lparam, 1);

  // More stalled senders than the window holds connections.
  std::vector<int> stalled;
  for (int i = 0; i < 300; ++i) stalled.push_back(wintest::raw_connect(w));
  WindowMessage none{};
  // None of the stalled connections has written a record, so there is nothing to take.
  EXPECT_FALSE(plat::window_take(w, &none));
  step = 2;
  auto second = wintest::take_within(w, 5000);
  auto third = wintest::take_within(w, 5000);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->lparam, 2);
  EXPECT_EQ(third->lparam, 3);
  EXPECT_TRUE(third->sent);
  plat::window_reply(w, *third, 33);
  sender.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(answer, 33);
  for (int fd : stalled) ::close(fd);
}

// A sender that shuts its writing side once its sent message is out still
// gets the answer; the connection then goes and leaves the window quiet.
TEST(WindowConnections, ASenderThatStopsWritingStillGetsItsAnswer) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinHalf"));
  const int raw = wintest::raw_connect(w);
  ASSERT_GE(raw, 0);
  wintest::RawRecord record{.message = plat::kMsgRButtonUp, .wparam = 0, .lparam = 9};
  record.kind = 0x3153584b;  // sent
  ASSERT_EQ(::send(raw, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
  // Only the writing side is shut. The descriptor can still receive, which is how the answer gets
  // back.
  ASSERT_EQ(::shutdown(raw, SHUT_WR), 0);
  auto m = wintest::take_within(w, 1000);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->sent);
  plat::window_reply(w, *m, 5);
  int32_t answer = 0;
  EXPECT_EQ(::recv(raw, &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(answer, 5);
  // A result of 0 means that the window's side has closed the connection.
  EXPECT_EQ(::recv(raw, &answer, sizeof answer, 0), 0) << "the connection stays after the answer";
  EXPECT_FALSE(wintest::readable(plat::window_descriptor(w), 0));
  ::close(raw);
}

TEST(WindowQueue, StalledAndMalformedSendersNeitherBlockNorKeepItReadable) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinStall"));
  const int fd = plat::window_descriptor(w);
  const int stalled = wintest::raw_connect(w);  // connects, never writes
  const int malformed = wintest::raw_connect(w);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(malformed, 0);
  // Three bytes are less than a whole record, so no message may come of them.
  ASSERT_EQ(::send(malformed, "abc", 3, 0), 3);
  ASSERT_TRUE(plat::window_post(w, plat::kMsgRButtonDown, 0, 42));

  WindowMessage m{};
  ASSERT_TRUE(plat::window_take(w, &m));  // does not wait for the stalled one
  EXPECT_EQ(m.lparam, 42);
  EXPECT_FALSE(plat::window_take(w, &m));
  EXPECT_FALSE(wintest::readable(fd, 0));

  // The stalled sender giving up wakes the window once, for clean-up.
  ::close(stalled);
  ::close(malformed);
  ASSERT_TRUE(wintest::readable(fd, 1000));
  // The take returns no message, yet it is what clears the hang-ups away. An owner has to call it
  // on a wake-up even when nothing comes out, or its descriptor would stay readable.
  EXPECT_FALSE(plat::window_take(w, &m));
  EXPECT_FALSE(wintest::readable(fd, 0));
}

TEST(WindowLifetime, GoneWindowsAndForeignHandlesFail) {
  const WindowHandle w = plat::window_create(kxtest::unique_name("WinGone").c_str());
  ASSERT_GT(w, 0);
  ASSERT_TRUE(plat::window_destroy(w));
  EXPECT_FALSE(plat::window_post(w, plat::kMsgRButtonDown, 0, 0));
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
  int32_t answer = -1;
  EXPECT_FALSE(plat::window_send(w, plat::kMsgRButtonUp, 0, 0, &answer));
  // The owner's pid is -1 for a window that no longer exists.
  EXPECT_EQ(plat::window_owner_pid(w), -1);

  // Operations reserved to the owner refuse a window that is not ours.
  WindowMessage m{};
  EXPECT_FALSE(plat::window_take(w, &m));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle);
  EXPECT_EQ(plat::window_descriptor(w), -1);
  EXPECT_FALSE(plat::window_destroy(w));
  EXPECT_FALSE(plat::window_set_title(w, "x"));
  for (WindowHandle invalid : {0, -1}) {
    EXPECT_FALSE(plat::window_post(invalid, plat::kMsgRButtonDown, 0, 0));
    EXPECT_FALSE(plat::window_send(invalid, plat::kMsgRButtonUp, 0, 0, &answer));
  }
}

TEST(WindowLifetime, SendingToAWindowOfTheSameThreadFailsInsteadOfHanging) {
  Windows windows;
  const WindowHandle w = windows.create(kxtest::unique_name("WinSelf"));
  int32_t answer = -1;
  // The thread that would have to take the message and reply is the one that would be waiting, so
  // the call is refused at once with an error of its own.
  EXPECT_FALSE(plat::window_send(w, plat::kMsgRButtonUp, 0, 0, &answer));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidFunction);
  EXPECT_EQ(plat::window_owner_pid(w), getpid());
}

TEST(WindowLifetime, TheOwnersTableIsFixedAndFreedSlotsAreReused) {
  Windows windows;
  std::vector<WindowHandle> all;
  for (;;) {
    const WindowHandle w = windows.create("");
    if (w == 0) break;
    all.push_back(w);
    // Bounds the loop, so a table that kept growing would fail the test instead of running on.
    ASSERT_LE(all.size(), 1000u);
  }
  EXPECT_EQ(plat::last_error(), plat::kErrorNotEnoughMemory);
  EXPECT_GE(all.size(), 64u);
  ASSERT_TRUE(plat::window_destroy(all.front()));
  EXPECT_GT(windows.create(""), 0);
}

TEST(WindowLifetime, AForkedChildDoesNotKeepItsParentsWindowAlive) {
  const std::string title = kxtest::unique_name("WinFork");
  const WindowHandle w = plat::window_create(title.c_str());
  ASSERT_GT(w, 0);
  auto child = kxtest::Child::fork_function([w] {
    kxtest::say(plat::window_descriptor(w) < 0 ? "not owned" : "owned");
    ::pause();
    return 0;
  });
  EXPECT_EQ(child.read_line(kxtest::patient_ms(5000)), "not owned");
  ASSERT_TRUE(plat::window_destroy(w));
  EXPECT_FALSE(plat::window_post(w, plat::kMsgRButtonDown, 0, 0));
  EXPECT_EQ(plat::window_find(title.c_str()), 0);
}

}  // namespace
