// SPDX-License-Identifier: MIT
// The channel table: opening and closing channels with real relays, the
// relay command line, OsKind, and how KXEnd and KXEndAll judge the answers of
// relay windows (windows owned by a child process stand in for relays there).
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "channels.h"
#include "inbox.h"
#include "kxcall.h"
#include "mailslot.h"
#include "os_kind.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"
#include "window_owner.h"
#include "window_signal.h"

namespace {

using kxtest::LibraryInboxFree;
using kxtest::OwnedWindow;

// Cases that start relays own a channel each; KXEndAll uses 3, 5 and 7
// (the whole target holds the lock for fixed names).
constexpr int kRefusedChannel = 60;
constexpr int kOsKindChannel = 61;
constexpr int kOsKindLaterChannel = 62;
constexpr int kLifecycleChannel = 63;
constexpr int kAnswersZeroChannel = 65;
constexpr int kAnswersSevenChannel = 66;
constexpr int kNoWindowChannel = 67;
constexpr int kFreeEntryChannel = 68;

constexpr int kRelayInterval = 20;

std::string TerminateLine(int channel) {
  return kxtest::WindowLine(kxtest::RelayTitle(channel), plat::kMsgRButtonUp, 0, -10,
                            -10 * kx::SIGNAL_TERMINATE);
}

class ChannelTable : public testing::Test {
 protected:
  void SetUp() override {
    kxlib::ResetChannelsForTests();
    kxlib::SetOsKind(0);
    window_ = plat::window_create(kxtest::unique_name("kxchan-app-").c_str());
    ASSERT_NE(window_, 0);
  }
  void TearDown() override {
    KXEndAll();
    kxlib::ResetChannelsForTests();
    plat::window_destroy(window_);
  }

  // Puts an entry in use by hand, with a library inbox of its own, for cases
  // in which a window of a child process plays the relay.
  void OccupyEntry(int channel) {
    kxlib::Channel(channel) = {window_, MailslotCreate(kxtest::LibraryInboxName(channel).c_str())};
    ASSERT_GT(kxlib::Channel(channel).inbox, 0);
  }

  kxtest::RelayReaper reaper_;  // first member: ends leftover relays last
  plat::WindowHandle window_ = 0;
};

TEST(ChannelCommandLine, FieldsAndZeroedArea) {
  struct Case {
    int32_t channel;
    int32_t window;
    int32_t interval;
    const char* expected;
  };
  const Case cases[] = {
      {5, 1234, 100, "KX.EXE 0,0,1234,5,100,PelmS005,PelmR005"},
      {255, 77, 10, "KX.EXE 0,0,77,255,10,PelmS255,PelmR255"},
      // The longest form: 56 characters.
      {100, INT_MIN, INT_MIN, "KX.EXE 0,0,-2147483648,100,-2147483648,PelmS100,PelmR100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::array<char, kxlib::kCommandLineSize> area;
    area.fill('x');
    kxlib::BuildRelayCommandLine(c.channel, c.window, c.interval, area);
    const std::size_t length = std::strlen(c.expected);
    EXPECT_EQ(std::string_view(area.data(), length), c.expected);
    for (std::size_t i = length; i < area.size(); ++i) EXPECT_EQ(area[i], '\0') << "byte " << i;
  }
}

TEST(ChannelOsKind, ValueOfOs) {
  struct Case {
    std::optional<std::string_view> value;
    int32_t kind;
  };
  const Case cases[] = {
      {"Windows_NT", 2},
      {std::nullopt, 1},
      {"nt", 1},
      {"NT", 2},
      {"", 1},
      {"N", 1},
      {"xN T", 1},
      // Longer than the 31 characters a fixed work area would keep: the whole
      // value is searched.
      {"abcdefghijklmnopqrstuvwxyz0123456789NT", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("(absent)"));
    EXPECT_EQ(kxlib::OsKindFromValue(c.value), c.kind);
  }
}

TEST_F(ChannelTable, RefusedOpeningsChangeNothing) {
  struct Case {
    int32_t channel;
    int32_t window;
  };
  const Case cases[] = {{0, window_}, {256, window_}, {kRefusedChannel, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << "/" << c.window);
    EXPECT_EQ(KXInit(c.channel, c.window, kRelayInterval), -1);
  }
  EXPECT_EQ(kxlib::Channel(kRefusedChannel).window, 0);
  EXPECT_EQ(kxlib::Channel(kRefusedChannel).inbox, 0);
  EXPECT_TRUE(LibraryInboxFree(kRefusedChannel));
  EXPECT_TRUE(kxtest::ChildProcesses().empty()) << "a relay was started";
  EXPECT_EQ(kxlib::OsKind(), 0);
  EXPECT_EQ(KXEnd(0), -1);
  EXPECT_EQ(KXEnd(256), -1);
}

TEST_F(ChannelTable, FirstOpeningFixesOsKind) {
  const char* saved = std::getenv("OS");
  const std::string saved_value = saved ? saved : "";

  ::setenv("OS", "Windows_NT", 1);
  ASSERT_EQ(KXInit(kOsKindChannel, window_, kRelayInterval), 0);
  EXPECT_EQ(kxlib::OsKind(), 2);
  // Later openings read the environment no more.
  ::unsetenv("OS");
  ASSERT_EQ(KXInit(kOsKindLaterChannel, window_, kRelayInterval), 0);
  EXPECT_EQ(kxlib::OsKind(), 2);
  ASSERT_GT(kxtest::WaitForRelay(kOsKindChannel), 0);
  ASSERT_GT(kxtest::WaitForRelay(kOsKindLaterChannel), 0);
  EXPECT_EQ(KXEnd(kOsKindChannel), 0);
  EXPECT_EQ(kxlib::OsKind(), 2);

  if (saved) ::setenv("OS", saved_value.c_str(), 1);
}

TEST_F(ChannelTable, OpenRefuseAgainSendAndClose) {
  ASSERT_EQ(KXInit(kLifecycleChannel, window_, kRelayInterval), 0);
  const kxlib::ChannelEntry opened = kxlib::Channel(kLifecycleChannel);
  EXPECT_EQ(opened.window, window_);
  EXPECT_GT(opened.inbox, 0);
  const pid_t relay = kxtest::WaitForRelay(kLifecycleChannel);
  ASSERT_GT(relay, 0);

  // A second opening is refused and leaves the first one working.
  const plat::WindowHandle other = plat::window_create(kxtest::unique_name("kxchan-other-").c_str());
  EXPECT_EQ(KXInit(kLifecycleChannel, other, kRelayInterval), -1);
  EXPECT_EQ(kxlib::Channel(kLifecycleChannel).window, opened.window);
  EXPECT_EQ(kxlib::Channel(kLifecycleChannel).inbox, opened.inbox);
  EXPECT_EQ(kxtest::ChildProcesses(), std::vector<pid_t>{relay}) << "a second relay was started";
  plat::window_destroy(other);

  ASSERT_EQ(KXSendData(nullptr, kLifecycleChannel, "abc", 0), 0);
  std::array<char, 8> body{};
  int32_t received = 0;
  for (int i = 0; i < 200 && received == 0; ++i) {
    received = KXRecvData(kLifecycleChannel, body.data(), body.size(), " ");
    if (received == 0) plat::sleep_ms(10);
  }
  EXPECT_EQ(received, 3);
  EXPECT_EQ(std::string_view(body.data(), 3), "abc");

  EXPECT_EQ(KXEnd(kLifecycleChannel), 0);
  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
  EXPECT_EQ(kxlib::Channel(kLifecycleChannel).window, 0);
  EXPECT_EQ(kxlib::Channel(kLifecycleChannel).inbox, 0);
  EXPECT_TRUE(LibraryInboxFree(kLifecycleChannel));
}

TEST_F(ChannelTable, EndJudgesTheRelayWindowsAnswer) {
  auto owner = kxtest::StartWindowOwner({{kxtest::RelayTitle(kAnswersZeroChannel), 0},
                                         {kxtest::RelayTitle(kAnswersSevenChannel), 7},
                                         {kxtest::RelayTitle(kFreeEntryChannel), 0}});
  ASSERT_TRUE(owner.wait_ready());
  for (int channel : {kAnswersZeroChannel, kAnswersSevenChannel, kNoWindowChannel}) {
    OccupyEntry(channel);
  }

  struct Case {
    int channel;
    int32_t result;
    bool freed;     // entry free and library inbox closed afterwards
    bool signalled; // the window took SIGNAL_TERMINATE
  };
  const Case cases[] = {
      {kAnswersZeroChannel, 0, true, true},
      // No relay of the channel exists: -1, and the channel is closed.
      {kNoWindowChannel, -1, true, false},
      {kAnswersSevenChannel, -1, false, true},
      // A relay window whose channel this process has not opened is ended all
      // the same; the free entry has no inbox to close.
      {kFreeEntryChannel, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const kxlib::ChannelEntry before = kxlib::Channel(c.channel);
    EXPECT_EQ(KXEnd(c.channel), c.result);
    if (c.signalled) {
      EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), TerminateLine(c.channel));
    }
    if (c.freed) {
      EXPECT_EQ(kxlib::Channel(c.channel).window, 0);
      EXPECT_EQ(kxlib::Channel(c.channel).inbox, 0);
      EXPECT_TRUE(LibraryInboxFree(c.channel));
    } else {
      EXPECT_EQ(kxlib::Channel(c.channel).window, before.window);
      EXPECT_EQ(kxlib::Channel(c.channel).inbox, before.inbox);
      EXPECT_FALSE(LibraryInboxFree(c.channel));
    }
  }
  kxlib::ResetChannelsForTests();  // no relay will ever free the refused entries
}

TEST_F(ChannelTable, EndAllEndsOpenChannelsInRisingOrder) {
  // Listed 7 first: an owner that handled both at once would print 7 first.
  auto owner = kxtest::StartWindowOwner(
      {{kxtest::RelayTitle(7), 0}, {kxtest::RelayTitle(5), 0}, {kxtest::RelayTitle(3), 0}});
  ASSERT_TRUE(owner.wait_ready());

  KXEndAll();  // nothing open: nothing is sent
  OccupyEntry(7);
  OccupyEntry(3);
  KXEndAll();
  EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), TerminateLine(3));
  EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), TerminateLine(7));
  for (int channel : {3, 7}) {
    EXPECT_EQ(kxlib::Channel(channel).window, 0) << channel;
    EXPECT_TRUE(LibraryInboxFree(channel)) << channel;
  }

  // Channel 5 was never open: the next line is this marker, not a signal to 5.
  constexpr int32_t kMarker = 42;
  ASSERT_EQ(kxlib::SendSignal(kxtest::RelayTitle(5).c_str(), kMarker), 0);
  EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)),
            kxtest::WindowLine(kxtest::RelayTitle(5), plat::kMsgRButtonUp, 0, -10, -10 * kMarker));
}

}  // namespace
