// SPDX-License-Identifier: MIT
// Only a channel's relay writes its library inbox: the inbox is a private
// connection, and its name takes no connection, so another process of this
// machine that writes there directly, of our user or another, is refused
// and changes nothing the application receives. Its writes would be older
// than the application's own messages, so a reader that took them would
// hand them over first.
#include <gtest/gtest.h>

#include <array>
#include <grp.h>
#include <string>
#include <unistd.h>

#include "channels.h"
#include "endpoint_names.h"
#include "signal_codes.h"
#include "kxcall.h"
#include "mailslot.h"
#include "platform.h"
#include "relay_processes.h"
#include "testsupport.h"

namespace {

// Runs one scenario per kind of intruder: open a channel with a real relay, let a forked child
// write envelopes straight into the library inbox, then send three messages through the library
// and read them back. The child exits before the first own send, so its envelopes are the older
// ones. The bodies read show whether one of them got through, and the inbox's refused count shows
// that they were turned away rather than never sent.
constexpr int kInterval = 20;
constexpr int kIntruderWrites = 3;
constexpr uid_t kOtherUser = 65534;

// Groups and group ids go first, because once the user id is dropped the process may no longer
// change them. Setting real, effective and saved ids together leaves no way back to root.
bool BecomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// An envelope as the relay forwards it: 76 bytes of sender record, a body.
std::string Envelope(const std::string& body) { return std::string(76, '\0') + body; }

class InboxTrust : public testing::Test {
 protected:
  // A failed ASSERT leaves the test before its KXEnd, so open channels are ended here too.
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;
};

TEST_F(InboxTrust, OnlyTheRelayWritesTheLibraryInbox) {
  struct Case {
    const char* what;
    int channel;
    bool other_user;
  };
  const std::array<Case, 2> cases = {{{"a process of our user", 91, false},
                                      {"a process of another user", 92, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && !kxtest::is_root()) {
      std::printf("skipped: %s needs root to run a child as another user\n", c.what);
      continue;
    }
    const plat::WindowHandle window = plat::window_create(kxtest::unique_name("kxtrust-").c_str());
    ASSERT_NE(window, 0);
    ASSERT_EQ(KXInit(c.channel, window, kInterval), 0);
    ASSERT_GT(kxtest::WaitForRelay(c.channel), 0);

    const std::string inbox_name(kx::LibraryInboxName(c.channel).view());
    auto intruder = kxtest::Child::fork_function([&] {
      if (c.other_user && !BecomeOtherUser()) return 100;
      int accepted = 0;
      for (int i = 0; i < kIntruderWrites; ++i) {
        const std::string envelope = Envelope("intruder " + std::to_string(i));
        if (MailslotWriteLocal(inbox_name.c_str(), envelope.data(), static_cast<int32_t>(envelope.size())) > 0)
          ++accepted;
      }
      return accepted;
    });
    EXPECT_EQ(intruder.wait_exit(kxtest::patient_ms(10000)), 0) << "the library inbox's name took the intruder's writes";

    for (int i = 0; i < 3; ++i) {
      const std::string body = "own " + std::to_string(i);
      ASSERT_EQ(KXSendData(nullptr, c.channel, body.data(), static_cast<int32_t>(body.size())), 0);
    }
    for (int i = 0; i < 3; ++i) {
      const auto notification = kxtest::WaitForNotification(window, kxtest::patient_ms(5000));
      ASSERT_TRUE(notification.has_value()) << i;
      const kx::EventPoint point = kx::DecodeEventPoint(notification->lparam);
      ASSERT_EQ(KXConvID(point.x, point.y), c.channel);
      std::array<char, 512> body{};
      const int32_t length = KXRecvData(c.channel, body.data(), body.size(), " ");
      ASSERT_GT(length, 0) << i;
      EXPECT_EQ(std::string(body.data(), static_cast<std::size_t>(length)), "own " + std::to_string(i));
    }
    std::array<std::byte, 512> rest{};
    int32_t count = 0;
    const int32_t inbox = kxlib::Channel(c.channel).inbox;
    EXPECT_FALSE(plat::mailslot_read(inbox, rest, &count)) << "nothing else waits";
    EXPECT_EQ(KXEnd(c.channel), 0);
    plat::window_destroy(window);
  }
}

}  // namespace
