// SPDX-License-Identifier: MIT
// The Qt host with real sender processes: messages inside modal loops,
// answers after the handlers, the title that follows a widget.
#include "window_host.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kxtest::Child;
using plat::qt::WindowHost;

// A safety net for waits that end when what they wait for happens.
const int kWaitMs = kxtest::patient_ms(5000);

// A child that finds the window by title and sends or posts messages with
// the given lparams, printing each send's answer.
Child start_sender(const std::string& title, bool send, std::vector<int32_t> lparams) {
  // Captured by copy, because the forked function must not depend on the parameters of a call that
  // may have returned.
  return Child::fork_function([title, send, lparams] {
    plat::WindowHandle w = 0;
    // Up to 500 tries with 10 ms between them, about five seconds, so the child may start before
    // the window can be found.
    for (int i = 0; i < 500 && w == 0; ++i) {
      w = plat::window_find(title.c_str());
      if (w == 0) plat::sleep_ms(10);
    }
    for (int32_t lparam : lparams) {
      int32_t answer = 0;
      if (!send) {
        // Exit code 1 means a post was refused and 2 that a send failed; the parent sees them
        // through wait_exit.
        if (!plat::window_post(w, plat::kMsgRButtonDown, 0, lparam)) return 1;
      } else if (plat::window_send(w, plat::kMsgRButtonUp, 0, lparam, &answer)) {
        kxtest::say("answer " + std::to_string(answer));
      } else {
        return 2;
      }
    }
    return 0;
  });
}

// Runs the event loop until done() holds or the time is up.
bool run_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  QElapsedTimer clock;
  clock.start();
  // The time is checked only between passes. A handler that runs a modal loop keeps processEvents
  // from returning, so such a handler needs a time limit of its own.
  while (!done() && clock.elapsed() < timeout_ms) {
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  // Asks once more, so done() must still hold when it is called again right after returning true.
  return done();
}

// Keeps a picture of a box for whoever reads the test run.
void save_screenshot(QWidget& widget, const std::string& name) {
  const QString dir = QString::fromStdString(kxtest::bin_dir() + "/../test-artifacts");
  // The results of mkpath and save are ignored: a picture that can't be written doesn't fail the
  // test.
  QDir().mkpath(dir);
  widget.grab().save(dir + "/" + QString::fromStdString(name) + ".png");
}

// What a handler saw of one message.
struct Seen {
  int32_t lparam;
  // Taken as the handler starts, before it opens a box of its own.
  bool inside_modal;
};

struct ModalKind {
  // Becomes part of the test's name and of the picture's file name, so it must keep to letters,
  // digits and underscores.
  const char* name;
  // The caller owns the returned dialog and deletes it, although it also has a parent.
  std::function<QDialog*(QWidget* parent)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const ModalKind& kind, std::ostream* out) { *out << kind.name; }

class WindowHostModal : public testing::TestWithParam<ModalKind> {};

// The first message opens a modal box from its handler; the second must be
// handled inside that box's loop, and closes it.
TEST_P(WindowHostModal, MessagesArriveInsideAModalLoopOpenedByAHandler) {
  QWidget widget;
  const std::string title = kxtest::unique_name("QtModal");
  widget.setWindowTitle(QString::fromStdString(title));
  // Declared after the widget on purpose: the host is the widget's child, so it must be destroyed
  // first, or the widget would delete an object that lives on the stack.
  WindowHost host(&widget);
  ASSERT_GT(host.handle(), 0);

  std::vector<Seen> seen;
  QPointer<QDialog> open_box;
  QObject::connect(&host, &WindowHost::messageReceived,
                   [&](quint32, quint32, qint32 lparam, bool) {
                     // Recorded before a box opens: message 1 gives {1, false}, and message 2,
                     // delivered from within exec(), gives {2, true}.
                     seen.push_back({lparam, QApplication::activeModalWidget() != nullptr});
                     if (lparam == 1) {
                       std::unique_ptr<QDialog> box(GetParam().make(&widget));
                       // Turns null when the unique_ptr deletes the box, which tells the wait
                       // below that the first handler has left its modal loop.
                       open_box = box.get();
                       // The box is the timer's context object, so a box deleted earlier takes the
                       // pending call with it.
                       QTimer::singleShot(kWaitMs, box.get(), &QDialog::reject);  // never hang
                       box->exec();
                     } else if (open_box) {
                       save_screenshot(*open_box, std::string("window_host_") + GetParam().name);
                       // Ends the nested loop; exec() in the first handler, still on the stack,
                       // returns after this handler does.
                       open_box->accept();
                     }
                   });

  Child sender = start_sender(title, false, {1, 2});
  ASSERT_TRUE(run_until([&] { return seen.size() == 2 && !open_box; }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].inside_modal);
  EXPECT_EQ(seen[1].lparam, 2);
  EXPECT_TRUE(seen[1].inside_modal);
  EXPECT_EQ(sender.wait_exit(kWaitMs), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, WindowHostModal,
    testing::Values(ModalKind{"MessageBox",
                              [](QWidget* parent) -> QDialog* {
                                return new QMessageBox(QMessageBox::Information, "KX.EXE",
                                                       "text", QMessageBox::Ok, parent);
                              }},
                    ModalKind{"Dialog", [](QWidget* parent) { return new QDialog(parent); }}),
    [](const testing::TestParamInfo<ModalKind>& info) { return info.param.name; });

// The sender waits for each answer before its next send. 10 is answered 11 by the first handler,
// 20 gets the default 0 because no handler sets an answer, and 30 gets -31 from the second
// handler.
TEST(WindowHost, SentMessageIsAnsweredAfterItsHandlersWithTheirAnswer) {
  const std::string title = kxtest::unique_name("QtSent");
  WindowHost host(QString::fromStdString(title));
  ASSERT_GT(host.handle(), 0);
  int handled = 0;
  QObject::connect(&host, &WindowHost::messageReceived,
                   [&](quint32, quint32, qint32 lparam, bool sent) {
                     EXPECT_TRUE(sent);
                     // The sender must still be waiting while handlers run.
                     plat::sleep_ms(50);
                     if (lparam == 10) host.setAnswer(11);
                     ++handled;
                   });
  // A second handler runs before the answer goes out, too.
  QObject::connect(&host, &WindowHost::messageReceived, [&](quint32, quint32, qint32 lparam, bool) {
    if (lparam == 30) host.setAnswer(-31);
  });

  Child sender = start_sender(title, true, {10, 20, 30});
  std::vector<std::string> answers;
  ASSERT_TRUE(run_until([&] {
    // Must not wait for a line: the sender prints one only after this thread's event loop has
    // answered it.
    if (auto line = sender.read_line(0)) answers.push_back(*line);
    return answers.size() == 3;
  }));
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(answers, (std::vector<std::string>{"answer 11", "answer 0", "answer -31"}));
  EXPECT_EQ(sender.wait_exit(kWaitMs), 0);
}

TEST(WindowHost, TitleFollowsTheWidgetUntilSetExplicitly) {
  QWidget widget;
  const std::string first = kxtest::unique_name("QtTitleA");
  // Characters outside ASCII check that the title can still be found after the host's conversion
  // to bytes.
  const std::string second = kxtest::unique_name("QtTitleデータ");
  const std::string fixed = kxtest::unique_name("QtTitleFixed");
  widget.setWindowTitle(QString::fromStdString(first));
  // Owned by the widget, which deletes it at the end of the test.
  auto* host = new WindowHost(&widget);
  const plat::WindowHandle w = host->handle();
  ASSERT_GT(w, 0);
  EXPECT_EQ(plat::window_find(first.c_str()), w);

  widget.setWindowTitle(QString::fromStdString(second));
  // No event loop runs in between: Qt delivers the title change during setWindowTitle, and the
  // host's event filter passes it on at once.
  EXPECT_EQ(plat::window_find(second.c_str()), w);
  EXPECT_EQ(plat::window_find(first.c_str()), 0);

  // An explicit title ends the following, so the widget's next change must leave this one in
  // place.
  ASSERT_TRUE(host->setTitle(QString::fromStdString(fixed)));
  widget.setWindowTitle(QString::fromStdString(first));
  EXPECT_EQ(plat::window_find(fixed.c_str()), w);
  EXPECT_EQ(plat::window_find(first.c_str()), 0);
}

TEST(WindowHost, AdoptsAWindowAndEndsIt) {
  const std::string title = kxtest::unique_name("QtAdopt");
  const plat::WindowHandle w = plat::window_create(title.c_str());
  ASSERT_GT(w, 0);
  {
    // Adopting passes ownership: leaving this scope destroys the window, as the lookup after it
    // confirms.
    WindowHost host(w);
    EXPECT_EQ(host.handle(), w);
    std::vector<qint32> got;
    QObject::connect(&host, &WindowHost::messageReceived,
                     [&](quint32, quint32, qint32 lparam, bool) { got.push_back(lparam); });
    // Both messages wait before the loop runs, so the host needs two wake-ups and must keep their
    // order.
    ASSERT_TRUE(plat::window_post(w, plat::kMsgRButtonDown, 0, 5));
    ASSERT_TRUE(plat::window_post(w, plat::kMsgRButtonDown, 0, 6));
    ASSERT_TRUE(run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<qint32>{5, 6}));
  }
  EXPECT_EQ(plat::window_find(title.c_str()), 0);
  EXPECT_EQ(WindowHost(w).handle(), 0);  // gone: nothing to adopt
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when constructed; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
