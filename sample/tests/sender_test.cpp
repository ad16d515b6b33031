// SPDX-License-Identifier: MIT
// The sender window with the real library and real relays: sends to the
// receiver window of the same application with and without confirmation,
// refused sends, and the ticks and unticks of the confirmation box.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeySequence>
#include <QLineEdit>
#include <QTest>

#include <ostream>
#include <string>
#include <vector>

#include "receiver_window.h"
#include "sample_test_support.h"
#include "sender_window.h"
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

constexpr const char* kWaiting = "送信中(受信待機中)";
constexpr const char* kSent = "送信";
constexpr const char* kComplete = "送信完了";
constexpr const char* kSendFailed = "送信できませんでした";

class Sender : public sampletest::SampleTest {
 protected:
  void SetUp() override {
    sender_ = new sample::SenderWindow;
    sender_->show();
  }

  QString Status() { return Control<QLineEdit>(sender_, "送信状況")->text(); }
  bool Ticked() { return Control<QCheckBox>(sender_, "送信確認")->isChecked(); }

  // A receiver window of the same application holding channel 1.
  void OpenReceiver() {
    receiver_ = new sample::ReceiverWindow;
    receiver_->show();
    BoxAnswerer boxes;
    Click(receiver_, "コマンド1");
    ASSERT_TRUE(boxes.seen().empty());
    ASSERT_GT(kxtest::WaitForRelay(1), 0);
  }

  QString Received() { return Control<QLineEdit>(receiver_, "データ")->text(); }

  // Ticks (or unticks) the confirmation box; the boxes it showed.
  QStringList ClickConfirmation() {
    BoxAnswerer boxes;
    Click(sender_, "送信確認");
    return boxes.texts();
  }

  sample::SenderWindow* sender_ = nullptr;
  sample::ReceiverWindow* receiver_ = nullptr;
};

TEST_F(Sender, WithConfirmationTheStatusWaitsUntilTheReceiverHasReadTheMessage) {
  OpenReceiver();
  ASSERT_EQ(ClickConfirmation(), QStringList());
  ASSERT_GT(kxtest::WaitForRelay(100), 0);
  Type(sender_, "データ", "こんにちは");

  BoxAnswerer boxes;
  Click(sender_, "コマンド1");
  // The confirmation cannot come before the send returned.
  EXPECT_EQ(Status(), kWaiting);
  ASSERT_TRUE(RunUntil([&] { return Status() == kComplete; })) << Status().toStdString();
  EXPECT_EQ(Received(), "こんにちは");
  EXPECT_EQ(Control<QLineEdit>(receiver_, "受信サイズ")->text(), "15");
  EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(Sender, WithoutConfirmationTheStatusStaysSent) {
  OpenReceiver();
  Type(sender_, "データ", "plain");
  Click(sender_, "コマンド1");
  EXPECT_EQ(Status(), kSent);
  ASSERT_TRUE(RunUntil([&] { return Received() == "plain"; }));
  RunFor(300);
  EXPECT_EQ(Status(), kSent);
}

// A paste of several lines into 送信文字 (Ctrl+V, between typed words)
// lands on one line, its breaks and tabs as blanks, and goes out as shown:
// the receiver gets the same text and as many bytes.
TEST_F(Sender, APastedTextOfSeveralLinesIsSentOnOneLine) {
  OpenReceiver();
  auto* data = Control<QLineEdit>(sender_, "データ");
  Type(sender_, "データ", "<>");
  data->setCursorPosition(1);
  QApplication::clipboard()->setText(QStringLiteral("line1\r\nline2\tTab\n"));
  QTest::keySequence(data, QKeySequence::Paste);
  EXPECT_EQ(data->text(), "<line1 line2 Tab >");
  EXPECT_EQ(data->cursorPosition(), 17);  // after the pasted text
  Click(sender_, "コマンド1");
  ASSERT_TRUE(RunUntil([&] { return Received() == "<line1 line2 Tab >"; })) << Received().toStdString();
  EXPECT_EQ(Control<QLineEdit>(receiver_, "受信サイズ")->text(), "18");
}

// Any body on the confirmation channel completes; an empty one reads as
// nothing, and a notification for another channel is not read.
TEST_F(Sender, AnyBodyOnTheConfirmationChannelCompletesTheStatus) {
  Type(sender_, "送信確認ID", "101");
  ASSERT_EQ(ClickConfirmation(), QStringList());
  ASSERT_GT(kxtest::WaitForRelay(101), 0);
  NotificationCount notifications(sender_);

  ASSERT_TRUE(SendFromAnotherProcess(101, ""));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() == 1; }));
  EXPECT_EQ(Status(), "");
  Type(sender_, "送信確認ID", "102");  // the open channel no longer matches
  ASSERT_TRUE(SendFromAnotherProcess(101, "anyone"));
  ASSERT_TRUE(RunUntil([&] { return notifications.value() == 2; }));
  EXPECT_EQ(Status(), "");

  Type(sender_, "送信確認ID", "101");
  ASSERT_TRUE(SendFromAnotherProcess(101, "x"));
  ASSERT_TRUE(RunUntil([&] { return Status() == kComplete; }));
}

struct FailedSend {
  const char* name;
  const char* host;
  std::string body;
  bool confirmed;
};

void PrintTo(const FailedSend& c, std::ostream* out) { *out << c.name; }

class SenderRefused : public Sender, public testing::WithParamInterface<FailedSend> {};

// The box comes after the hourglass is gone; the status keeps the text set
// before the call.
TEST_P(SenderRefused, ShowsTheFailureOnlyAfterThePointerIsBack) {
  const FailedSend& c = GetParam();
  Type(sender_, "送り先", QString::fromUtf8(c.host));
  Type(sender_, "データ", QString::fromStdString(c.body));
  if (c.confirmed) {
    ASSERT_EQ(ClickConfirmation(), QStringList());
  }
  BoxAnswerer boxes;
  Click(sender_, "コマンド1");
  ASSERT_EQ(boxes.texts(), QStringList{kSendFailed});
  EXPECT_FALSE(boxes.seen().front().wait_cursor_on_parent);
  EXPECT_EQ(boxes.seen().front().caption, "sample");
  EXPECT_EQ(Status(), c.confirmed ? kWaiting : kSent);
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Blanks are a host name, not this machine; another machine takes at most
// 320 bytes, counted in the locale's bytes (107 × "あ" is 321).
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderRefused,
    testing::Values(FailedSend{"BlanksAreAHostThatDoesNotResolve", "   ", "abc", false},
                    FailedSend{"BlanksWithConfirmation", "   ", "abc", true},
                    FailedSend{"Over320BytesToANamedHost", "localhost", std::string(321, 'a'), false},
                    FailedSend{"Over320BytesOfJapanese", "localhost", Repeat("あ", 107), false}),
    [](const testing::TestParamInfo<FailedSend>& info) { return info.param.name; });

TEST_F(Sender, ExactlyThe320BytesAnotherMachineTakesAreSent) {
  OpenReceiver();
  const std::string body = Repeat("あ", 106) + "ab";
  Type(sender_, "送り先", "localhost");
  Type(sender_, "データ", QString::fromStdString(body));
  BoxAnswerer boxes;
  Click(sender_, "コマンド1");
  EXPECT_TRUE(boxes.seen().empty());
  ASSERT_TRUE(RunUntil([&] { return Received() == QString::fromStdString(body); }));
}

// No integer stands for such a value: a box says so and nothing is sent or
// opened.
TEST_F(Sender, AnIdOutOfThe32BitRangeIsReportedAndNothingHappens) {
  const QStringList out_of_range{"識別IDの値が範囲外です"};
  auto send = [&] {
    BoxAnswerer boxes;
    Click(sender_, "コマンド1");
    return boxes.texts();
  };
  Type(sender_, "受信ID", "99999999999");
  EXPECT_EQ(send(), out_of_range);
  EXPECT_EQ(Status(), "");

  Type(sender_, "受信ID", "1");
  Type(sender_, "送信確認ID", "-1e12");
  EXPECT_EQ(ClickConfirmation(), out_of_range);
  EXPECT_EQ(send(), out_of_range);  // ticked: the confirmation ID is needed, too
  EXPECT_EQ(Status(), "");
}

// One click after another on the confirmation box, with the boxes each shows.
TEST_F(Sender, TicksOpenAndUnticksEndTheConfirmationChannelAFailedTickStaysTicked) {
  struct Step {
    const char* confirm_id;
    QStringList boxes;
    bool ticked_after;
    bool relay_after;  // of the confirmation channel
  };
  const std::vector<Step> steps{
      {"100", {}, true, true},    // opens 100
      {"100", {}, false, false},  // ends it
      {"0", {"既に開始されていますので、送信確認のチェックをOFFにして下さい。"}, true, false},
      {"0", {"起動してません"}, false, false},  // the untick after a failed tick ends 0: nothing runs
      {"100", {}, true, true},    // 100 opens again
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    Type(sender_, "送信確認ID", steps[i].confirm_id);
    EXPECT_EQ(ClickConfirmation(), steps[i].boxes);
    EXPECT_EQ(Ticked(), steps[i].ticked_after);
    if (steps[i].relay_after) {
      EXPECT_GT(kxtest::WaitForRelay(100), 0);
    } else {
      EXPECT_TRUE(kxtest::WaitForRelayGone(100));
    }
  }
}

// The receiver and sender share the library's channels: a channel the
// receiver holds cannot be the confirmation channel.
TEST_F(Sender, AChannelTheReceiverHoldsCannotBeTicked) {
  OpenReceiver();
  Type(sender_, "送信確認ID", "1");
  EXPECT_EQ(ClickConfirmation(),
            QStringList{"既に開始されていますので、送信確認のチェックをOFFにして下さい。"});
  EXPECT_TRUE(Ticked());
}

}  // namespace
