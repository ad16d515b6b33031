// SPDX-License-Identifier: MIT
// The receiver window with the real library and real relays: messages from
// other processes, notifications that do not match, and the boxes.
#include <QLineEdit>
#include <QRegularExpression>

#include <array>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>

#include "platform.h"
#include "receiver_window.h"
#include "sample_test_support.h"
#include "testsupport.h"

namespace {

using sampletest::BoxAnswerer;
using sampletest::Click;
using sampletest::Control;
using sampletest::NotificationCount;
using sampletest::RunFor;
using sampletest::RunUntil;
using sampletest::SendFromAnotherProcess;
using sampletest::Type;

class Receiver : public sampletest::SampleTest {
 protected:
  void SetUp() override {
    window_ = new sample::ReceiverWindow;
    window_->show();
  }

  QString Field(const char* name) { return Control<QLineEdit>(window_, name)->text(); }

  // Clicks 受信開始 for a channel and waits for its relay.
  void Start(const QString& id, int channel) {
    Type(window_, "受信ID", id);
    BoxAnswerer boxes;
    Click(window_, "コマンド1");
    ASSERT_TRUE(boxes.seen().empty()) << boxes.texts().join(' ').toStdString();
    ASSERT_GT(kxtest::WaitForRelay(channel), 0);
  }

  sample::ReceiverWindow* window_ = nullptr;
};

std::string ThisHostName() {
  std::array<char, 256> name{};
  plat::host_name(name);
  return name.data();
}

TEST_F(Receiver, ShowsEachMessageWithTheSenderRecordPaddedAsTheLibraryFillsIt) {
  Start("1", 1);
  NotificationCount notifications(window_);

  ASSERT_TRUE(SendFromAnotherProcess(1, "abc"));
  ASSERT_TRUE(RunUntil([&] { return Field("受信サイズ") == "3"; }));
  EXPECT_EQ(Field("データ"), "abc");
  // Time with its trailing fill space; address and host name padded to 16 and 41.
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d $").match(Field("時間")).hasMatch())
      << Field("時間").toStdString();
  EXPECT_EQ(Field("IP").size(), 16);
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+ +$").match(Field("IP")).hasMatch())
      << Field("IP").toStdString();
  EXPECT_EQ(Field("端末名").size(), 41);
  EXPECT_EQ(Field("端末名").trimmed().toStdString(), ThisHostName());
  EXPECT_TRUE(Field("端末名").endsWith(' '));
  // The boxes show where their texts begin, not the padding at the end.
  for (const char* name : {"時間", "IP", "端末名", "データ"}) {
    EXPECT_EQ(Control<QLineEdit>(window_, name)->cursorPosition(), 0) << name;
  }

  struct Body {
    std::string sent;
    QString shown;
    QString size;
  };
  // Each message replaces the last: 600 bytes show the first 512, trailing
  // spaces go, leading ones stay; the body's bytes come back as text; a
  // character split by the 512th byte is left out, not shown as marks.
  for (const Body& body : {Body{std::string(600, 'x'), QString(512, 'x'), "512"},
                           Body{std::string(510, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                                QString(510, 'x'), "512"},
                           Body{"  lead and trail   ", "  lead and trail", "19"},
                           Body{"こんにちは", "こんにちは", "15"}}) {
    const int before = notifications.value();
    ASSERT_TRUE(SendFromAnotherProcess(1, body.sent));
    ASSERT_TRUE(RunUntil([&] { return notifications.value() > before; }));
    EXPECT_EQ(Field("データ"), body.shown);
    EXPECT_EQ(Field("受信サイズ"), body.size);
  }

  // An empty body reads as nothing: every field keeps what it showed.
  const int before = notifications.value();
  ASSERT_TRUE(SendFromAnotherProcess(1, ""));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() > before; }));
  EXPECT_EQ(Field("データ"), "こんにちは");
  EXPECT_EQ(Field("受信サイズ"), "15");
}

// A relay that is killed is replaced by the library: the window goes on
// showing what was queued at the kill and what comes after, and nobody has
// to start the channel again.
TEST_F(Receiver, GoesOnShowingMessagesWhenItsRelayIsKilled) {
  Start("3", 3);
  const pid_t relay = kxtest::WaitForRelay(3);
  ASSERT_GT(relay, 0);
  ::kill(relay, SIGSTOP);  // what is sent now waits in the relay inbox for sure
  ASSERT_TRUE(SendFromAnotherProcess(3, "queued"));
  ::kill(relay, SIGKILL);
  ASSERT_TRUE(RunUntil([&] { return Field("データ") == "queued"; }));
  ASSERT_TRUE(SendFromAnotherProcess(3, "after"));
  ASSERT_TRUE(RunUntil([&] { return Field("データ") == "after"; }));
  const pid_t successor = kxtest::WaitForRelay(3);
  EXPECT_GT(successor, 0);
  EXPECT_NE(successor, relay);
}

// Notifications for a channel that the box no longer names are acknowledged
// (the relay goes on to the next) but not read: the messages wait, oldest
// first, until the box names the channel again.
TEST_F(Receiver, ANotificationForAnotherChannelIsAcknowledgedAndNotRead) {
  Start("5", 5);
  NotificationCount notifications(window_);
  Type(window_, "受信ID", "1");
  ASSERT_TRUE(SendFromAnotherProcess(5, "first"));
  ASSERT_TRUE(SendFromAnotherProcess(5, "second"));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() == 2; }));
  EXPECT_EQ(Field("受信サイズ"), "");
  EXPECT_EQ(Field("データ"), "");

  Type(window_, "受信ID", "5");
  ASSERT_TRUE(SendFromAnotherProcess(5, "third"));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() == 3; }));
  EXPECT_EQ(Field("データ"), "first");
}

// 1.5 goes to the library as 2 but is compared as 1.5, which no channel is.
TEST_F(Receiver, AHalfValueOpensTheEvenChannelWhoseMessagesAreNeverRead) {
  Start("1.5", 2);
  NotificationCount notifications(window_);
  ASSERT_TRUE(SendFromAnotherProcess(2, "unread"));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() == 1; }));
  RunFor(100);
  EXPECT_EQ(Field("データ"), "");
  EXPECT_EQ(Field("受信サイズ"), "");

  BoxAnswerer boxes;
  Click(window_, "コマンド4");  // ends channel 2
  EXPECT_TRUE(boxes.seen().empty());
  EXPECT_TRUE(kxtest::WaitForRelayGone(2));
}

struct BoxCase {
  const char* name;
  const char* id;
  bool open_channel_first;  // 受信開始 for 1 before the click
  const char* button;
  const char* expected;
};

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class ReceiverBoxes : public Receiver, public testing::WithParamInterface<BoxCase> {};

TEST_P(ReceiverBoxes, ShowTheirTextInAModalBoxCaptionedWithTheApplicationTitle) {
  const BoxCase& c = GetParam();
  if (c.open_channel_first) Start("1", 1);
  Type(window_, "受信ID", QString::fromUtf8(c.id));
  BoxAnswerer boxes;
  Click(window_, c.button);
  ASSERT_EQ(boxes.seen().size(), 1u) << boxes.texts().join(' ').toStdString();
  const sampletest::SeenBox& box = boxes.seen().front();
  EXPECT_EQ(box.text, QString::fromUtf8(c.expected));
  EXPECT_EQ(box.caption, "sample");
  EXPECT_TRUE(box.no_icon);
  EXPECT_TRUE(box.ok_only);
  EXPECT_TRUE(box.application_modal);
}

constexpr const char* kAlreadyStarted = "既に開始されていますので、'受信終了'ボタンで終了させて下さい。";
constexpr const char* kOutOfRange = "識別IDの値が範囲外です";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverBoxes,
    testing::Values(BoxCase{"EmptyIdStartsChannel0", "", false, "コマンド1", kAlreadyStarted},
                    BoxCase{"LettersStartChannel0", "abc", false, "コマンド1", kAlreadyStarted},
                    BoxCase{"SecondStart", "1", true, "コマンド1", kAlreadyStarted},
                    BoxCase{"EndWithoutRelay", "7", false, "コマンド4", "起動していません"},
                    BoxCase{"StartBeyondInt32", "2147483648", false, "コマンド1", kOutOfRange},
                    BoxCase{"EndBelowInt32", "-2147483649", false, "コマンド4", kOutOfRange}),
    [](const testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

}  // namespace
