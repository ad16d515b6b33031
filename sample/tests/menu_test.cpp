// SPDX-License-Identifier: MIT
// The menu window and the application's life: one window of each kind,
// fresh after closing, closing the menu ending every channel while the
// working windows stay, and the end with the last window.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <sys/types.h>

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

int VisibleWindowsNamed(const char* name) {
  int count = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->objectName() == QString::fromUtf8(name)) ++count;
  }
  return count;
}

class Menu : public sampletest::SampleTest {
 protected:
  void SetUp() override {
    menu_ = new sample::MenuWindow;
    menu_->show();
  }

  sample::MenuWindow* menu_ = nullptr;
};

TEST_F(Menu, ShowsOneWindowOfEachKindAndAClosedOneComesBackWithItsInitialValues) {
  struct Kind {
    bool receiver;
    const char* button;
    const char* window;
    const char* box;
    const char* initial;
  };
  for (const Kind& kind : {Kind{true, "Command1", "受信側", "受信ID", "1"},
                           Kind{false, "Command2", "送信側", "送信確認ID", "100"}}) {
    SCOPED_TRACE(kind.window);
    Click(menu_, kind.button);
    Click(menu_, kind.button);
    EXPECT_EQ(VisibleWindowsNamed(kind.window), 1);
    auto shown = [&]() -> QWidget* {
      if (kind.receiver) return menu_->receiverWindow();
      return menu_->senderWindow();
    };
    QWidget* first = shown();
    ASSERT_NE(first, nullptr);
    Type(first, kind.box, "42");

    first->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(VisibleWindowsNamed(kind.window), 0);
    Click(menu_, kind.button);
    ASSERT_EQ(VisibleWindowsNamed(kind.window), 1);
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(Control<QLineEdit>(shown(), kind.box)->text(), kind.initial);
  }
}

TEST_F(Menu, ClosingItEndsEveryChannelWhileTheWorkingWindowsStayAndWork) {
  Click(menu_, "Command1");
  Click(menu_, "Command2");
  QPointer<sample::ReceiverWindow> receiver = menu_->receiverWindow();
  QPointer<sample::SenderWindow> sender = menu_->senderWindow();
  BoxAnswerer boxes;
  Click(receiver, "コマンド1");  // channel 1
  Click(sender, "送信確認");     // confirmation channel 100
  const pid_t relay1 = kxtest::WaitForRelay(1);
  const pid_t relay100 = kxtest::WaitForRelay(100);
  ASSERT_GT(relay1, 0);
  ASSERT_GT(relay100, 0);

  menu_->close();
  EXPECT_EQ(kxtest::wait_pid_exit(relay1, sampletest::kWaitMs), 0);
  EXPECT_EQ(kxtest::wait_pid_exit(relay100, sampletest::kWaitMs), 0);
  ASSERT_TRUE(receiver && receiver->isVisible());
  ASSERT_TRUE(sender && sender->isVisible());

  // The channels are free again for the windows that stayed.
  Click(receiver, "コマンド1");
  EXPECT_GT(kxtest::WaitForRelay(1), 0);
  EXPECT_TRUE(boxes.seen().empty()) << boxes.texts().join(' ').toStdString();
}

// A closed window leaves its channel open for the old window: the new one
// finds it started until its own end button (or untick) ends it.
TEST_F(Menu, AWindowShownAgainFindsTheChannelOfTheClosedOneStillOpen) {
  struct Kind {
    bool receiver;
    const char* show;
    const char* start;
    const char* end;
    int channel;
    const char* already_started;
  };
  for (const Kind& kind :
       {Kind{true, "Command1", "コマンド1", "コマンド4", 1,
             "既に開始されていますので、'受信終了'ボタンで終了させて下さい。"},
        Kind{false, "Command2", "送信確認", "送信確認", 100,
             "既に開始されていますので、送信確認のチェックをOFFにして下さい。"}}) {
    SCOPED_TRACE(kind.show);
    auto shown = [&]() -> QWidget* {
      if (kind.receiver) return menu_->receiverWindow();
      return menu_->senderWindow();
    };
    auto click = [&](const char* button) {
      BoxAnswerer boxes;
      Click(shown(), button);
      return boxes.texts();
    };
    Click(menu_, kind.show);
    EXPECT_EQ(click(kind.start), QStringList());
    ASSERT_GT(kxtest::WaitForRelay(kind.channel), 0);
    shown()->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_GT(kxtest::WaitForRelay(kind.channel, 0), 0);  // still served

    Click(menu_, kind.show);
    EXPECT_EQ(click(kind.start), QStringList{kind.already_started});
    EXPECT_EQ(click(kind.end), QStringList());
    EXPECT_TRUE(kxtest::WaitForRelayGone(kind.channel));
    EXPECT_EQ(click(kind.start), QStringList());
    EXPECT_GT(kxtest::WaitForRelay(kind.channel), 0);
  }
}

// The event loop of the application ends with its last window, not with
// the menu window.
TEST_F(Menu, TheApplicationRunsUntilItsLastWindowCloses) {
  Click(menu_, "Command1");
  Click(menu_, "Command2");
  QPointer<QWidget> receiver = menu_->receiverWindow();
  QPointer<QWidget> sender = menu_->senderWindow();
  bool closed_last = false;
  QTimer::singleShot(0, [&] { menu_->close(); });
  QTimer::singleShot(200, [&] { sender->close(); });
  QTimer::singleShot(400, [&] {
    closed_last = true;
    receiver->close();
  });
  QTimer::singleShot(sampletest::kWaitMs, [] { QApplication::exit(1); });  // never hang
  QApplication::setQuitOnLastWindowClosed(true);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(closed_last);
}

}  // namespace
