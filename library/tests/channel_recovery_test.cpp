// SPDX-License-Identifier: MIT
// Openings that know their relay, and channels that recover from relays that
// died or outlived their application: KXInit returns only once its relay
// serves the channel, a relay that dies is replaced with its queue, KXEnd
// frees a channel whose relay ended by itself, and a relay
// left behind by a crashed application neither blocks the next opening nor
// keeps the application's output open.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "channels.h"
#include "inbox.h"
#include "kxcall.h"
#include "mailslot.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

using kxtest::LibraryInboxFree;

constexpr int kQuickEndChannel = 20;
constexpr int kInboxTakenChannel = 21;
constexpr int kKilledRelayChannel = 22;
constexpr int kOrphanChannel = 23;
constexpr int kAbandonedChannel = 24;
constexpr int kOutputChannel = 25;

constexpr int kRelayInterval = 20;

bool EntryFree(int channel) {
  return kxlib::Channel(channel).window == 0 && kxlib::Channel(channel).inbox == 0;
}

// Reads one message of a channel this process has open, waiting for it.
int32_t ReceiveText(int channel, std::array<char, 16>& body) {
  for (int i = 0; i < 300; ++i) {
    const int32_t received = KXRecvData(channel, body.data(), body.size(), " ");
    if (received != 0) return received;
    plat::sleep_ms(10);
  }
  return 0;
}

// Sends a text on a channel this process has open and reads it back: its
// relay serves the channel.
void ExpectServed(int channel, const std::string& text) {
  ASSERT_EQ(KXSendData(nullptr, channel, text.c_str(), 0), 0);
  std::array<char, 16> body{};
  EXPECT_EQ(ReceiveText(channel, body), static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::string_view(body.data(), text.size()), text);
}

// The process id of the relay window that carries a channel's title now,
// without waiting; -1 when there is none.
pid_t RelayNow(int channel) {
  const plat::WindowHandle window = plat::window_find(kxtest::RelayTitle(channel).c_str());
  return window == 0 ? -1 : plat::window_owner_pid(window);
}

class ChannelRecovery : public testing::Test {
 protected:
  void SetUp() override {
    kxlib::ResetChannelsForTests();
    window_ = plat::window_create(kxtest::unique_name("kxrecover-app-").c_str());
    ASSERT_NE(window_, 0);
  }
  void TearDown() override {
    KXEndAll();
    kxlib::ResetChannelsForTests();
    plat::window_destroy(window_);
  }

  // An application in a child process that opens a channel for the given
  // window and then waits to be killed (a crash: no KXEnd).
  kxtest::Child StartApplication(int channel, plat::WindowHandle window) {
    return kxtest::Child::fork_function([channel, window] {
      if (KXInit(channel, window, kRelayInterval) != 0) return 1;
      kxtest::say("ready");
      for (;;) ::pause();
    });
  }

  kxtest::RelayReaper reaper_;  // first member: ends leftover relays last
  plat::WindowHandle window_ = 0;
};

TEST_F(ChannelRecovery, OpeningReturnsOnceItsRelayServes) {
  // Right after KXInit the relay has its window and the application holds
  // the relay inbox: a KXEnd at once finds the relay, and a send needs no
  // retry.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(KXInit(kQuickEndChannel, window_, kRelayInterval), 0);
    const pid_t relay = RelayNow(kQuickEndChannel);
    ASSERT_GT(relay, 0);
    const std::string inbox_path = "\\\\.\\mailslot\\" + kxtest::RelayInboxName(kQuickEndChannel);
    EXPECT_EQ(plat::mailslot_owner_pid(inbox_path.c_str()), ::getpid());
    const int watch = plat::process_watch(relay);
    ASSERT_GE(watch, 0);
    EXPECT_EQ(KXEnd(kQuickEndChannel), 0);
    // KXEnd returns once the relay has ended.
    EXPECT_TRUE(plat::process_watch_ended(watch));
    plat::process_watch_close(watch);
  }
}

// KXEnd right after KXInit, again and again: at each return the relay's
// process is gone and its names are free, so that nothing of the closed
// channel can be found or met by the next opening.
TEST_F(ChannelRecovery, EndingAtOnceLeavesNoRelayAndNoNames) {
  constexpr int kCycles = 200;
  const std::string title = kxtest::RelayTitle(kQuickEndChannel);
  const std::string inbox_path = "\\\\.\\mailslot\\" + kxtest::RelayInboxName(kQuickEndChannel);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(KXInit(kQuickEndChannel, window_, kRelayInterval), 0);
    const int watch = plat::process_watch(RelayNow(kQuickEndChannel));
    ASSERT_GE(watch, 0);
    ASSERT_EQ(KXEnd(kQuickEndChannel), 0);
    EXPECT_TRUE(plat::process_watch_ended(watch));
    plat::process_watch_close(watch);
    ASSERT_EQ(plat::window_find(title.c_str()), 0);
    ASSERT_LT(plat::mailslot_owner_pid(inbox_path.c_str()), 0);
    ASSERT_TRUE(LibraryInboxFree(kQuickEndChannel));
  }
}

TEST_F(ChannelRecovery, OpeningFailsWhenAnotherProcessHoldsTheRelayInbox) {
  // Another process of the machine holds the relay inbox: no relay is
  // started, and nothing is left behind.
  const int32_t taken = MailslotCreate(kxtest::RelayInboxName(kInboxTakenChannel).c_str());
  ASSERT_GT(taken, 0);

  errno = 0;
  EXPECT_EQ(KXInit(kInboxTakenChannel, window_, kRelayInterval), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(EntryFree(kInboxTakenChannel));
  EXPECT_TRUE(LibraryInboxFree(kInboxTakenChannel));
  EXPECT_EQ(RelayNow(kInboxTakenChannel), -1);

  // Once the inbox is free the channel opens.
  MailslotClose(taken);
  ASSERT_EQ(KXInit(kInboxTakenChannel, window_, kRelayInterval), 0);
  EXPECT_EQ(KXEnd(kInboxTakenChannel), 0);
}

TEST_F(ChannelRecovery, AKilledRelayIsReplacedWithItsQueue) {
  ASSERT_EQ(KXInit(kKilledRelayChannel, window_, kRelayInterval), 0);
  ExpectServed(kKilledRelayChannel, "before");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t relay = RelayNow(kKilledRelayChannel);
    ASSERT_GT(relay, 0);
    // Stopped first, so that what is sent now waits in its inbox for sure.
    ::kill(relay, SIGSTOP);
    const std::string queued = "queued" + std::to_string(round);
    ASSERT_EQ(KXSendData(nullptr, kKilledRelayChannel, queued.c_str(), 0), 0);
    kxtest::kill_and_reap(relay);
    // The name stays ours while no relay runs: sends are taken.
    const std::string sent = "sent" + std::to_string(round);
    ASSERT_EQ(KXSendData(nullptr, kKilledRelayChannel, sent.c_str(), 0), 0);

    std::array<char, 16> body{};
    ASSERT_EQ(ReceiveText(kKilledRelayChannel, body), static_cast<int32_t>(queued.size()));
    EXPECT_EQ(std::string_view(body.data(), queued.size()), queued);
    ASSERT_EQ(ReceiveText(kKilledRelayChannel, body), static_cast<int32_t>(sent.size()));
    EXPECT_EQ(std::string_view(body.data(), sent.size()), sent);
    const pid_t successor = RelayNow(kKilledRelayChannel);
    EXPECT_GT(successor, 0);
    EXPECT_NE(successor, relay);
    EXPECT_EQ(kxlib::RelayRestarts(kKilledRelayChannel), round + 1);
  }
  EXPECT_EQ(KXEnd(kKilledRelayChannel), 0);
  EXPECT_TRUE(EntryFree(kKilledRelayChannel));
  EXPECT_TRUE(LibraryInboxFree(kKilledRelayChannel));
}

TEST_F(ChannelRecovery, ARelayThatEndsOrderlyIsNotReplaced) {
  // SIGNAL_TERMINATE from elsewhere than KXEnd, as the relay's dialog button
  // ends it: the relay chose to end, and the channel reports it gone.
  ASSERT_EQ(KXInit(kKilledRelayChannel, window_, kRelayInterval), 0);
  const pid_t relay = RelayNow(kKilledRelayChannel);
  ASSERT_GT(relay, 0);
  int32_t answer = -1;
  ASSERT_TRUE(plat::window_send(plat::window_find(kxtest::RelayTitle(kKilledRelayChannel).c_str()),
                                plat::kMsgRButtonUp, 0, kx::EncodeSignal(kx::SIGNAL_TERMINATE), &answer));
  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
  ASSERT_TRUE(kxtest::WaitForRelayGone(kKilledRelayChannel));
  EXPECT_EQ(kxlib::RelayRestarts(kKilledRelayChannel), 0);
  // The application still holds the relay inbox, but nobody serves it:
  // a send is refused, not taken into a queue that nobody reads.
  errno = 0;
  EXPECT_EQ(KXSendData(nullptr, kKilledRelayChannel, "late", 0), -1);
  EXPECT_EQ(errno, ENOENT);

  // No relay answers, so the result is -1 (ESRCH), and the channel is closed.
  errno = 0;
  EXPECT_EQ(KXEnd(kKilledRelayChannel), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(EntryFree(kKilledRelayChannel));
  EXPECT_TRUE(LibraryInboxFree(kKilledRelayChannel));

  // And it opens again in this process, with a relay that serves it.
  ASSERT_EQ(KXInit(kKilledRelayChannel, window_, kRelayInterval), 0);
  ExpectServed(kKilledRelayChannel, "again");
  EXPECT_EQ(KXEnd(kKilledRelayChannel), 0);
}

TEST_F(ChannelRecovery, OpeningEndsTheRelayOfACrashedApplication) {
  // The crashed application notified our window: its relay still has a
  // window to notify, but its library inbox is gone with the application.
  kxtest::Child application = StartApplication(kOrphanChannel, window_);
  ASSERT_TRUE(application.wait_ready());
  const pid_t orphan = RelayNow(kOrphanChannel);
  ASSERT_GT(orphan, 0);
  application.signal(SIGKILL);
  ASSERT_TRUE(application.wait_exit(kxtest::patient_ms(5000)).has_value());

  ASSERT_EQ(KXInit(kOrphanChannel, window_, kRelayInterval), 0);
  EXPECT_EQ(kxtest::wait_pid_exit(orphan, kxtest::patient_ms(5000)), 0) << "the orphan was not ended";
  const pid_t relay = RelayNow(kOrphanChannel);
  EXPECT_GT(relay, 0);
  EXPECT_NE(relay, orphan);

  ExpectServed(kOrphanChannel, "after");
  EXPECT_EQ(KXEnd(kOrphanChannel), 0);
}

TEST_F(ChannelRecovery, RelayOfACrashedApplicationEndsItself) {
  // The application owned both the window and the library inbox: once it is
  // gone the relay has nobody to serve.
  kxtest::Child application = kxtest::Child::fork_function([] {
    const plat::WindowHandle window = plat::window_create("kxrecover-crashing-app");
    if (window == 0 || KXInit(kAbandonedChannel, window, kRelayInterval) != 0) return 1;
    kxtest::say("ready");
    for (;;) ::pause();
  });
  ASSERT_TRUE(application.wait_ready());
  const pid_t relay = RelayNow(kAbandonedChannel);
  ASSERT_GT(relay, 0);
  application.signal(SIGKILL);

  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
  EXPECT_TRUE(kxtest::WaitForRelayGone(kAbandonedChannel, 1000));
}

TEST_F(ChannelRecovery, RelayKeepsNoneOfTheApplicationsOutput) {
  // An application whose output is a pipe opens a channel and ends without
  // KXEnd; whoever reads its output sees the end at once, although the relay
  // lives on (it still notifies our window).
  kxtest::Child application = kxtest::Child::fork_function([this] {
    if (KXInit(kOutputChannel, window_, kRelayInterval) != 0) return 1;
    kxtest::say("opened");
    return 0;
  });
  EXPECT_EQ(application.read_line(kxtest::patient_ms(5000)), "opened");
  EXPECT_EQ(application.wait_exit(kxtest::patient_ms(5000)), 0);
  const pid_t relay = RelayNow(kOutputChannel);
  ASSERT_GT(relay, 0);

  const int64_t start = plat::monotonic_us();
  EXPECT_EQ(application.read_line(10000), std::nullopt);
  EXPECT_LT(plat::monotonic_us() - start, 5'000'000) << "the relay holds the application's stdout";
  EXPECT_EQ(KXEnd(kOutputChannel), 0);  // the title finds the relay from here too
  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
}

}  // namespace
