// SPDX-License-Identifier: MIT
// The road of one message between two processes of this machine, with real
// relays: process A opens channel 1 with its window, this process (B) opens
// channel 100 and sends abc to channel 1 asking for a confirmation on 100.
// Channels 1 and 100 are fixed: the target holds the lock for fixed names.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "channels.h"
#include "inbox.h"
#include "kxcall.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

constexpr int kReceiverChannel = 1;
constexpr int kConfirmChannel = 100;
constexpr int kInterval = 20;

std::string Padded(const std::string& text, std::size_t width) {
  return text + std::string(width - std::min(width, text.size()), ' ');
}

// "hh:mm:ss" followed by one blank: the Time field of a record.
bool IsRecordTime(const std::string& field) {
  if (field.size() != 9 || field[2] != ':' || field[5] != ':' || field[8] != ' ') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(field[i]))) return false;
  }
  return true;
}

// The sender's record of this machine, as KXRecvDataInfo pads it with blanks,
// without its Time field.
std::string ThisMachineRecordTail() {
  return Padded(kxtest::ThisAddressText(), 16) + Padded(kxtest::ThisHostName(), 41);
}

std::string Describe(const plat::WindowMessage& m) {
  const kx::EventPoint p = kx::DecodeEventPoint(m.lparam);
  return std::to_string(m.message) + " " + std::to_string(m.wparam) + " " + std::to_string(p.x) + " " +
         std::to_string(p.y) + (m.sent ? " sent" : " posted");
}

// Process A: opens channel 1, takes one notification as an application does
// (KXConvID, then KXRecvDataInfo), closes the channel and reports each step.
int RunReceiver() {
  const plat::WindowHandle window = plat::window_create(kxtest::unique_name("kxe2e-a-").c_str());
  if (window == 0 || KXInit(kReceiverChannel, window, kInterval) != 0) return 2;
  kxtest::say("ready");
  const auto notification = kxtest::WaitForNotification(window, kxtest::patient_ms(10000));
  if (!notification) return 3;
  kxtest::say("notification " + Describe(*notification));
  const kx::EventPoint point = kx::DecodeEventPoint(notification->lparam);
  kxtest::say("convid " + std::to_string(KXConvID(point.x, point.y)));
  std::array<char, 512> body;
  std::array<char, 66> record;
  const int32_t length = KXRecvDataInfo(kReceiverChannel, body.data(), body.size(), " ", record.data());
  kxtest::say("received " + std::to_string(length));
  kxtest::say("body " + std::string(body.data(), body.size()));
  kxtest::say("record " + std::string(record.data(), record.size()));
  const int32_t ended = KXEnd(kReceiverChannel);
  const kxlib::ChannelEntry entry = kxlib::Channel(kReceiverChannel);
  kxtest::say("end " + std::to_string(ended) + " " + std::to_string(entry.window) + " " +
              std::to_string(entry.inbox));
  return 0;
}

class EndToEnd : public testing::Test {
 protected:
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;  // ends what KXEndAll could not, last
};

TEST_F(EndToEnd, ConfirmedMessageBetweenTwoProcesses) {
  auto receiver = kxtest::Child::fork_function(RunReceiver);
  ASSERT_TRUE(receiver.wait_ready());
  const pid_t receiver_relay = kxtest::WaitForRelay(kReceiverChannel);
  ASSERT_GT(receiver_relay, 0);

  const plat::WindowHandle window = plat::window_create(kxtest::unique_name("kxe2e-b-").c_str());
  ASSERT_NE(window, 0);
  // Channel 1 is A's: B cannot open it, and its own entry stays free.
  EXPECT_EQ(KXInit(kReceiverChannel, window, kInterval), -1);
  EXPECT_EQ(kxlib::Channel(kReceiverChannel).window, 0);
  EXPECT_EQ(kxlib::Channel(kReceiverChannel).inbox, 0);

  ASSERT_EQ(KXInit(kConfirmChannel, window, kInterval), 0);
  const pid_t confirm_relay = kxtest::WaitForRelay(kConfirmChannel);
  ASSERT_GT(confirm_relay, 0);
  ASSERT_EQ(KXSendDataSync(nullptr, kReceiverChannel, "abc", 0, kConfirmChannel), 0);

  // A: the notification carries channel 1 as (-10, -10), posted.
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(5000)), "notification 516 0 -10 -10 posted");
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(5000)), "convid 1");
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(5000)), "received 3");
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(5000)), "body " + Padded("abc", 512));
  const auto record = receiver.read_line(5000).value_or("");
  ASSERT_EQ(record.size(), 7u + 66u) << record;
  EXPECT_TRUE(IsRecordTime(record.substr(7, 9))) << record;
  EXPECT_EQ(record.substr(7 + 9), ThisMachineRecordTail());
  // KXEnd ends A's relay with exit code 0 and frees the entry.
  EXPECT_EQ(receiver.read_line(kxtest::patient_ms(5000)), "end 0 0 0");
  EXPECT_EQ(kxtest::wait_pid_exit(receiver_relay, kxtest::patient_ms(5000)), 0);
  EXPECT_EQ(receiver.wait_exit(kxtest::patient_ms(5000)), 0);

  // B: the confirmation, 76 bytes of body behind its own 76-byte envelope.
  const auto notification = kxtest::WaitForNotification(window, kxtest::patient_ms(5000));
  ASSERT_TRUE(notification.has_value());
  EXPECT_EQ(Describe(*notification), "516 0 -10 -1000 posted");
  const kx::EventPoint point = kx::DecodeEventPoint(notification->lparam);
  EXPECT_EQ(KXConvID(point.x, point.y), kConfirmChannel);
  std::array<char, 512> body;
  std::array<char, 66> confirmation_record;
  ASSERT_EQ(KXRecvDataInfo(kConfirmChannel, body.data(), body.size(), " ", confirmation_record.data()),
            76);
  const kxtest::Message confirmation{std::vector<unsigned char>(body.begin(), body.begin() + 76)};
  EXPECT_TRUE(confirmation.FieldsWellFormed());
  EXPECT_EQ(confirmation.ConfirmChannel(), -1);
  EXPECT_EQ(confirmation.SenderOsKind(), 0) << "A made no confirmed send";
  EXPECT_EQ(confirmation.Ip(), kxtest::ThisAddressText());
  EXPECT_EQ(confirmation.HostName(), kxtest::ThisHostName());
  EXPECT_EQ(std::string(confirmation_record.data() + 9, 57), ThisMachineRecordTail());
  EXPECT_EQ(confirmation.Time() + " ", std::string(confirmation_record.data(), 9));

  EXPECT_EQ(KXEnd(kConfirmChannel), 0);
  EXPECT_EQ(kxtest::wait_pid_exit(confirm_relay, kxtest::patient_ms(5000)), 0);
  plat::window_destroy(window);
}

}  // namespace
