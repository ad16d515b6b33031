// SPDX-License-Identifier: MIT
// The windows as a keyboard user drives them: Return (or Enter) presses the
// button that has the focus, and the ID boxes read digits of any script (an
// input method's full-width ones) as their values, with real relays.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <ostream>

#include "menu_window.h"
#include "receiver_window.h"
#include "sample_test_support.h"
#include "sender_window.h"
#include "testsupport.h"

namespace {

using sampletest::BoxAnswerer;
using sampletest::Click;
using sampletest::Control;
using sampletest::RunUntil;
using sampletest::Type;

struct ButtonCase {
  const char* window;
  const char* button;
  std::function<QWidget*()> make;
  const char* id_box;  // set to 0 first, so that the click opens no channel
};

void PrintTo(const ButtonCase& c, std::ostream* out) { *out << c.window << ' ' << c.button; }

class FocusedButton : public sampletest::SampleTest,
                      public testing::WithParamInterface<ButtonCase> {};

// Each key event goes to the button with the focus; a box its click opens is
// answered. Return and the keypad's Enter press once per press; a held key's
// repeats and Return with Ctrl press nothing.
TEST_P(FocusedButton, ReturnOrEnterPressesItOncePerPress) {
  const ButtonCase& c = GetParam();
  QWidget* window = c.make();
  window->show();
  if (c.id_box) Type(window, c.id_box, "0");
  auto* button = Control<QPushButton>(window, c.button);
  ASSERT_NE(button, nullptr);
  button->setFocus();
  QSignalSpy clicks(button, &QPushButton::clicked);
  BoxAnswerer boxes;

  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    int clicks;
  };
  for (const Key& key : {Key{Qt::Key_Return, Qt::NoModifier, false, 1},
                         Key{Qt::Key_Enter, Qt::KeypadModifier, false, 1},
                         Key{Qt::Key_Return, Qt::NoModifier, true, 0},
                         Key{Qt::Key_Return, Qt::ControlModifier, false, 0}}) {
    SCOPED_TRACE(testing::Message() << "key " << key.key << " repeat " << key.repeat
                                    << " modifiers " << key.modifiers.toInt());
    clicks.clear();
    QKeyEvent press(QEvent::KeyPress, key.key, key.modifiers, QStringLiteral("\r"), key.repeat);
    QApplication::sendEvent(button, &press);
    QKeyEvent release(QEvent::KeyRelease, key.key, key.modifiers, QStringLiteral("\r"), key.repeat);
    QApplication::sendEvent(button, &release);
    EXPECT_EQ(clicks.count(), key.clicks);
  }
}

// The menu makes its windows; they close with it at the end of the test.
INSTANTIATE_TEST_SUITE_P(
    EveryButton, FocusedButton,
    testing::Values(
        ButtonCase{"MENU", "Command1", [] { return new sample::MenuWindow; }, nullptr},
        ButtonCase{"MENU", "Command2", [] { return new sample::MenuWindow; }, nullptr},
        ButtonCase{"受信側", "コマンド1", [] { return new sample::ReceiverWindow; }, "受信ID"},
        ButtonCase{"受信側", "コマンド4", [] { return new sample::ReceiverWindow; }, "受信ID"},
        ButtonCase{"送信側", "コマンド1", [] { return new sample::SenderWindow; }, "受信ID"}));

struct Digits {
  const char* script;
  QString twelve;  // 12
  QString confirm;  // 101
};

void PrintTo(const Digits& c, std::ostream* out) { *out << c.script; }

class DigitsInIdBoxes : public sampletest::SampleTest, public testing::WithParamInterface<Digits> {};

// Every ID box: the receiver opens channel 12 and reads its messages (the
// notification matches the box's value), the sender sends to channel 12 and
// its confirmation channel 101 opens and completes the status, and 受信終了
// ends channel 12.
TEST_P(DigitsInIdBoxes, ReadAsTheirValues) {
  const Digits& c = GetParam();
  auto* receiver = new sample::ReceiverWindow;
  auto* sender = new sample::SenderWindow;
  receiver->show();
  sender->show();
  BoxAnswerer boxes;

  Type(receiver, "受信ID", c.twelve);
  Click(receiver, "コマンド1");
  ASSERT_GT(kxtest::WaitForRelay(12), 0) << boxes.texts().join(' ').toStdString();
  Type(sender, "受信ID", c.twelve);
  Type(sender, "送信確認ID", c.confirm);
  Click(sender, "送信確認");
  ASSERT_GT(kxtest::WaitForRelay(101), 0) << boxes.texts().join(' ').toStdString();
  Type(sender, "データ", "to twelve");
  Click(sender, "コマンド1");
  EXPECT_TRUE(RunUntil([&] { return Control<QLineEdit>(receiver, "データ")->text() == "to twelve"; }));
  EXPECT_TRUE(RunUntil([&] { return Control<QLineEdit>(sender, "送信状況")->text() == "送信完了"; }));

  Click(receiver, "コマンド4");
  EXPECT_TRUE(kxtest::WaitForRelayGone(12));
  EXPECT_EQ(boxes.texts(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, DigitsInIdBoxes,
    testing::Values(Digits{"full-width", QStringLiteral("１２"), QStringLiteral("１０１")},
                    Digits{"Devanagari", QStringLiteral("१२"), QStringLiteral("१०१")}));

}  // namespace
