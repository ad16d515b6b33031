// SPDX-License-Identifier: MIT
// The window C API as a program of another toolkit uses it, and the poll
// example of docs/windows.md as built from that page.
#include "kxwin.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using kxtest::Child;

// A safety net for waits that end when what they wait for happens.
const int kWaitMs = kxtest::patient_ms(5000);

// lparam of the event coordinates (x, y): two signed 16-bit halves.
int32_t coordinates(int16_t x, int16_t y) {
  // Going through uint16_t first keeps a negative x from spreading its sign into the half that
  // holds y. For (-10, -50) the halves are 0xFFF6 and 0xFFCE, which gives 0xFFCEFFF6.
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                              static_cast<uint16_t>(x));
}

// Finds a window that another process is about to create.
int32_t find_soon(const std::string& title) {
  // 500 tries with 10 ms between them give the other process about five seconds; 0 then means the
  // window never appeared.
  for (int i = 0; i < 500; ++i) {
    if (int32_t w = KXWinFind(title.c_str())) return w;
    usleep(10000);
  }
  return 0;
}

TEST(KxWinExample, PrintsWhatAnotherProcessPostsAndSends) {
  const std::string title = kxtest::unique_name("KxWinExample");
  // The count of 2 matches the one post and the one send below, after which the example has to
  // exit with 0.
  Child example = Child::spawn({kxtest::bin_dir() + "/kxwin_poll_example", title, "2"});
  ASSERT_TRUE(example.wait_ready());
  const int32_t window = KXWinFind(title.c_str());
  ASSERT_GT(window, 0);

  ASSERT_EQ(KXWinPost(window, KXWIN_RBUTTONDOWN, 0, coordinates(-10, -50)), 0);
  EXPECT_EQ(example.read_line(kWaitMs), "posted 0x0204 wparam 0 x -10 y -50");
  // Starts at -1 so that the 0 expected below proves the answer was written.
  int32_t answer = -1;
  ASSERT_EQ(KXWinSend(window, KXWIN_RBUTTONUP, 0, coordinates(-10, -2550), &answer), 0);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(example.read_line(kWaitMs), "sent 0x0205 wparam 0 x -10 y -2550");
  EXPECT_EQ(example.wait_exit(kWaitMs), 0);
  // The window must be gone once its process has ended.
  EXPECT_EQ(KXWinFind(title.c_str()), 0);
}

TEST(KxWinExample, RefusesBadArguments) {
  for (const char* count : {"0", "x", "-3", ""}) {
    Child example = Child::spawn({kxtest::bin_dir() + "/kxwin_poll_example", "t", count});
    EXPECT_EQ(example.wait_exit(kWaitMs), 2) << "count '" << count << "'";
  }
}

TEST(KxWinApi, OwnerTakesAndAnswersThroughTheApi) {
  const std::string title = kxtest::unique_name("KxWinOwner");
  // The function runs in the child, and each failure has its own status: 1 when the first take
  // does not find an empty queue, 2 when a later take fails, 3 when no message came within about
  // five seconds.
  Child owner = Child::fork_function([&title] {
    const int32_t w = KXWinCreate(title.c_str());
    KXWinMessage m;
    if (KXWinTake(w, &m) != 0) return 1;  // nothing waits yet
    kxtest::say("ready");
    for (int i = 0; i < 500; ++i) {
      const int32_t taken = KXWinTake(w, &m);
      if (taken < 0) return 2;
      if (taken == 1) {
        // The answer depends on lparam, so the sender can tell that its own value made the trip:
        // -617 comes back as -1234.
        KXWinReply(w, &m, m.lparam * 2);
        KXWinReply(w, &m, 1);  // already answered: no effect
        return 0;
      }
      usleep(10000);
    }
    return 3;
  });
  ASSERT_TRUE(owner.wait_ready());
  const int32_t window = find_soon(title);
  ASSERT_GT(window, 0);
  int32_t answer = 0;
  ASSERT_EQ(KXWinSend(window, KXWIN_RBUTTONUP, 5, -617, &answer), 0);
  EXPECT_EQ(answer, -1234);
  EXPECT_EQ(owner.wait_exit(kWaitMs), 0);
}

TEST(KxWinApi, ResultsTellSuccessNothingAndFailureApart) {
  const std::string title = kxtest::unique_name("KxWinResults");
  const int32_t w = KXWinCreate(title.c_str());
  ASSERT_GT(w, 0);
  KXWinMessage m;
  EXPECT_EQ(KXWinTake(w, &m), 0);
  EXPECT_EQ(KXWinTake(w, nullptr), -1);
  EXPECT_EQ(KXWinTake(0, &m), -1);
  EXPECT_EQ(KXWinReply(w, nullptr, 0), -1);
  EXPECT_GE(KXWinDescriptor(w), 0);
  EXPECT_EQ(KXWinDescriptor(0), -1);

  // One byte over the limit, the shortest title that must be refused.
  const std::string too_long(KXWIN_TITLE_MAX + 1, 'x');
  EXPECT_EQ(KXWinCreate(too_long.c_str()), 0);
  EXPECT_EQ(KXWinSetTitle(w, too_long.c_str()), -1);
  EXPECT_EQ(KXWinFind(too_long.c_str()), 0);
  EXPECT_EQ(KXWinFind(nullptr), 0);
  EXPECT_EQ(KXWinSetTitle(w, nullptr), 0);  // no title
  // Dropping the title must also end the lookup by the old one; setting it again makes the same id
  // findable.
  EXPECT_EQ(KXWinFind(title.c_str()), 0);
  EXPECT_EQ(KXWinSetTitle(w, title.c_str()), 0);
  EXPECT_EQ(KXWinFind(title.c_str()), w);

  int32_t answer = 0;
  EXPECT_EQ(KXWinSend(w, KXWIN_RBUTTONUP, 0, 0, &answer), -1);  // own thread's window
  // A post does not wait for an answer, so unlike the send above it works on the thread's own
  // window.
  EXPECT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, 0), 0);
  EXPECT_EQ(KXWinTake(w, &m), 1);
  EXPECT_EQ(m.sent, 0);
  EXPECT_EQ(KXWinDestroy(w), 0);
  // A destroyed id stays positive and passes the argument check, so these failures come from the
  // platform.
  EXPECT_EQ(KXWinDestroy(w), -1);
  EXPECT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, 0), -1);
  EXPECT_EQ(KXWinSend(w, KXWIN_RBUTTONUP, 0, 0, &answer), -1);
}

// Only relay notifications come out, with their coordinates sign-extended;
// sent messages on the way are answered, the rest dropped, and one call stops
// after KXWIN_TAKE_MAX of them.
TEST(KxWinApi, TakeNotificationSkipsToTheNextNotification) {
  const int32_t w = KXWinCreate(kxtest::unique_name("KxWinNotify").c_str());
  ASSERT_GT(w, 0);
  auto lparam = [](int16_t x, int16_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16 |
                                static_cast<uint16_t>(x));
  };
  int32_t x = 0, y = 0;
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 0);
  EXPECT_EQ(KXWinTakeNotification(w, nullptr, &y), -1);
  EXPECT_EQ(KXWinTakeNotification(0, &x, &y), -1);
  ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONUP, 0, lparam(-10, -70)), 0);   // not a notification
  ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, lparam(5, -70)), 0);   // not negative
  ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, lparam(-10, -2550)), 0);
  ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, lparam(-10, -70)), 0);
  // This one call drops the first two messages and returns the third. The fourth stays queued for
  // the next call, which shows that nothing behind a hit is consumed.
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 1);
  EXPECT_EQ(x, -10);
  EXPECT_EQ(y, -2550);
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 1);
  EXPECT_EQ(y, -70);
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 0);

  // These fillers use up exactly one call's share, so the notification behind them is out of reach
  // for the first call and the first thing the second one takes.
  for (int i = 0; i < KXWIN_TAKE_MAX; ++i) ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONUP, 0, i), 0);
  ASSERT_EQ(KXWinPost(w, KXWIN_RBUTTONDOWN, 0, lparam(-10, -30)), 0);
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 0);  // a call's share is used up
  EXPECT_EQ(KXWinTakeNotification(w, &x, &y), 1);
  EXPECT_EQ(y, -30);
  EXPECT_EQ(KXWinDestroy(w), 0);
}

TEST(KxWinApi, OwnerDescriptorBecomesReadableWhenTheOwnerEnds) {
  EXPECT_EQ(KXWinOwnerDescriptor(0), -1);
  EXPECT_EQ(KXWinOwnerDescriptor(12345), -1);  // no such window

  const std::string title = kxtest::unique_name("KxWinOwner");
  // Started without a count, the example keeps running until the kill below.
  Child owner = Child::spawn({kxtest::bin_dir() + "/kxwin_poll_example", title});
  ASSERT_TRUE(owner.wait_ready());
  const int32_t window = KXWinFind(title.c_str());
  ASSERT_GT(window, 0);
  const int watch = KXWinOwnerDescriptor(window);
  ASSERT_GE(watch, 0);
  pollfd readable{watch, POLLIN, 0};
  // A timeout of 0 only samples the descriptor, so it must not be readable yet.
  EXPECT_EQ(poll(&readable, 1, 0), 0);  // the owner lives

  // SIGKILL leaves the owner no chance to destroy its window, so the last check shows that the
  // window goes without its help.
  owner.signal(SIGKILL);
  EXPECT_EQ(poll(&readable, 1, kWaitMs), 1);
  close(watch);
  EXPECT_EQ(KXWinOwnerDescriptor(window), -1);  // its window went with it
}

TEST(KxWinApi, ExportsTheApiAndNothingOfThePlatform) {
  void* library = dlopen((kxtest::bin_dir() + "/libkxwin.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"KXWinCreate", "KXWinDestroy", "KXWinSetTitle", "KXWinDescriptor",
                           "KXWinTake", "KXWinReply", "KXWinFind", "KXWinSend", "KXWinPost",
                           "KXWinTakeNotification", "KXWinOwnerDescriptor", "KXWinRecvVerified"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  // The platform's functions are found only in the platform library that
  // libkxwin loads, never in libkxwin itself.
  for (const char* name : {"_ZN4plat13window_createEPKc", "_ZN4plat10last_errorEv"}) {
    Dl_info info{};
    const void* found = dlsym(library, name);
    ASSERT_NE(found, nullptr) << name;
    ASSERT_NE(dladdr(found, &info), 0) << name;
    EXPECT_EQ(std::string_view(info.dli_fname).substr(std::string_view(info.dli_fname).rfind('/') + 1),
              "libkxplatform.so.1")
        << name;
  }
  dlclose(library);
}

}  // namespace
