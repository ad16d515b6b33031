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

#include <QMessageBox>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>

#include "menu_window.h"
#include "receiver_window.h"
#include "sample_test_support.h"
#include "sender_window.h"
#include "testsupport.h"

namespace {

using sampletest::BoxAnswerer;
using sampletest::Click;
using sampletest::Control;
using sampletest::RunFor;
using sampletest::RunUntil;
using sampletest::Type;

struct ButtonCase {
  const char* window;
  const char* button;
  std::function<QWidget*()> make;
  const char* id_box;  // set to 0 first, so that the click opens no channel
  bool shows_box = false;  // the click shows a box (channel 0 cannot be served)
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
const auto kEveryButton = testing::Values(
    ButtonCase{"MENU", "Command1", [] { return new sample::MenuWindow; }, nullptr},
    ButtonCase{"MENU", "Command2", [] { return new sample::MenuWindow; }, nullptr},
    ButtonCase{"受信側", "コマンド1", [] { return new sample::ReceiverWindow; }, "受信ID", true},
    ButtonCase{"受信側", "コマンド4", [] { return new sample::ReceiverWindow; }, "受信ID", true},
    ButtonCase{"送信側", "コマンド1", [] { return new sample::SenderWindow; }, "受信ID", true});

INSTANTIATE_TEST_SUITE_P(EveryButton, FocusedButton, kEveryButton);

struct HeldKey {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  quint32 code;  // the X key code
  QString text;
};

void PrintTo(const HeldKey& k, std::ostream* out) { *out << k.name; }

// Steps run one per turn of the event loop, each from a timer, so that a
// box a step opens (in a loop of its own) runs the steps after it: key
// events go to the control with the focus in the box while one is open,
// to the button otherwise.
class KeyScript {
 public:
  KeyScript(const HeldKey& key, QWidget* button) : key_(key), button_(button) {}

  // A key held down as the X platform delivers it: a press, then for each
  // repeat a release and a press at one time stamp, which the platform
  // marks as repeats only when it finds the press already queued (here
  // every other pair goes unmarked), and the release at the end.
  void hold(quint64 from) {
    key(QEvent::KeyPress, from, false);
    for (int pair = 0; pair < 12; ++pair) {
      const quint64 time = from + 660 + 40 * static_cast<quint64>(pair);
      key(QEvent::KeyRelease, time, pair % 2 == 1);
      key(QEvent::KeyPress, time, pair % 2 == 1);
    }
    key(QEvent::KeyRelease, from + 1200, false);
  }

  // A press and its release.
  void press(quint64 at) {
    key(QEvent::KeyPress, at, false);
    key(QEvent::KeyRelease, at + 80, false);
  }

  void then(std::function<void()> step) { steps_.push_back(std::move(step)); }

  void start() { QTimer::singleShot(0, [this] { next(); }); }
  bool done() const { return done_; }

 private:
  void key(QEvent::Type type, quint64 time, bool marked) {
    then([this, type, time, marked] {
      QWidget* target = button_;
      if (QWidget* box = QApplication::activeModalWidget()) {
        target = box->focusWidget() ? box->focusWidget() : box;
      }
      QKeyEvent event(type, key_.key, key_.modifiers, key_.code, 0, 0, key_.text, marked);
      event.setTimestamp(time);
      QApplication::sendEvent(target, &event);
    });
  }

  void next() {
    if (steps_.empty()) {
      done_ = true;
      return;
    }
    const std::function<void()> step = std::move(steps_.front());
    steps_.pop_front();
    QTimer::singleShot(0, [this] { next(); });  // before the step, which may open a box
    step();
  }

  HeldKey key_;
  QWidget* button_;
  std::deque<std::function<void()>> steps_;
  bool done_ = false;
};

// Counts the message boxes that show.
class BoxesShown : public QObject {
 public:
  BoxesShown() { QApplication::instance()->installEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

class HeldKeyOnButton : public sampletest::SampleTest,
                        public testing::WithParamInterface<std::tuple<ButtonCase, HeldKey>> {};

// A held key clicks the button once, however the platform marked its
// repeats; the box that click shows takes neither the repeats nor the
// release, stays open, and closes with a fresh press, which goes no further.
// Without a box the fresh press clicks the button again.
TEST_P(HeldKeyOnButton, PressesItOnceAndTheBoxWaitsForAFreshPress) {
  const auto& [c, key] = GetParam();
  QWidget* window = c.make();
  window->show();
  if (c.id_box) Type(window, c.id_box, "0");
  auto* button = Control<QPushButton>(window, c.button);
  ASSERT_NE(button, nullptr);
  button->setFocus();
  QSignalSpy clicks(button, &QPushButton::clicked);
  BoxesShown boxes;

  struct Seen {
    int clicks = -1;
    int boxes = -1;
    bool box_open = false;
  } after_hold, after_press;
  const auto look = [&](Seen& seen) {
    seen.clicks = static_cast<int>(clicks.count());
    seen.boxes = boxes.count();
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    seen.box_open = box != nullptr && box->isVisible();
  };
  KeyScript script(key, button);
  script.hold(1000);
  script.then([&] { look(after_hold); });
  script.press(5000);
  script.then([&] { look(after_press); });
  // A box that a fresh press did not close is closed when the time is up.
  QTimer give_up;
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
  });
  give_up.start(sampletest::kWaitMs);
  script.start();
  ASSERT_TRUE(RunUntil([&] { return script.done(); }, 2 * sampletest::kWaitMs));

  // A click that shows a box is counted once the box has closed.
  if (!c.shows_box) {
    EXPECT_EQ(after_hold.clicks, 1);
  }
  EXPECT_EQ(after_hold.boxes, c.shows_box ? 1 : 0);
  EXPECT_EQ(after_hold.box_open, c.shows_box) << "the box did not wait for a fresh press";
  EXPECT_FALSE(after_press.box_open) << "a fresh press did not close the box";
  EXPECT_EQ(after_press.clicks, c.shows_box ? 1 : 2) << "the box's fresh press reached the button";
  EXPECT_EQ(after_press.boxes, c.shows_box ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryButton, HeldKeyOnButton,
    testing::Combine(kEveryButton,
                     testing::Values(HeldKey{"Return", Qt::Key_Return, Qt::NoModifier, 36, "\r"},
                                     HeldKey{"KP_Enter", Qt::Key_Enter, Qt::KeypadModifier, 104, "\r"},
                                     HeldKey{"space", Qt::Key_Space, Qt::NoModifier, 65, " "})));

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
