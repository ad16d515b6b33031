// SPDX-License-Identifier: MIT
#include "sample_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "kx_calls.h"
#include "testsupport.h"
#include "window_host.h"

namespace sampletest {

// Drives the windows with synthetic mouse, key and input method events, and waits by running the
// event loop rather than sleeping. RunUntil is the base of the waits: RunFor and
// SendFromAnotherProcess go through it, so timers and notifications are handled meanwhile. It asks
// the condition once more after the timeout, so a late success still counts. BoxAnswerer works
// from a timer because a modal box keeps its own event loop running inside the click that opened
// it.
bool RunUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms) {
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

void RunFor(int milliseconds) {
  RunUntil([] { return false; }, milliseconds);
}

struct BoxAnswerer::Watch {
  QTimer timer;
};

BoxAnswerer::BoxAnswerer() : watch_(std::make_unique<Watch>()) {
  QObject::connect(&watch_->timer, &QTimer::timeout, [this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    SeenBox seen;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.no_icon = box->icon() == QMessageBox::NoIcon;
    seen.ok_only = box->buttons().size() == 1 && box->standardButtons() == QMessageBox::Ok;
    seen.application_modal = box->windowModality() == Qt::ApplicationModal;
    if (QWidget* parent = box->parentWidget()) {
      // Without WA_SetCursor, cursor() may report a shape inherited from an ancestor, so the
      // attribute is checked first.
      seen.wait_cursor_on_parent =
          parent->testAttribute(Qt::WA_SetCursor) && parent->cursor().shape() == Qt::WaitCursor;
    }
    // Recorded before the click, which closes the box and lets the code that opened it continue.
    seen_.push_back(seen);
    box->button(QMessageBox::Ok)->click();
  });
  watch_->timer.start(10);
}

// Defined here, where Watch is complete, as unique_ptr needs for deleting it.
BoxAnswerer::~BoxAnswerer() = default;

QStringList BoxAnswerer::texts() const {
  QStringList texts;
  for (const SeenBox& box : seen_) texts << box.text;
  return texts;
}

NotificationCount::NotificationCount(QWidget* window) {
  auto* host = window->findChild<plat::qt::WindowHost*>();
  if (host == nullptr) return;
  // The connection lasts as long as the host, not this object, so the lambda holds its own copy of
  // count_ instead of this.
  QObject::connect(host, &plat::qt::WindowHost::messageReceived, host,
                   [count = count_](quint32 message, quint32, qint32, bool) {
                     if (message == plat::kMsgRButtonDown) ++*count;
                   });
}

bool SendFromAnotherProcess(int channel, const std::string& body, const std::string& host) {
  std::vector<std::string> argv{kxtest::bin_dir() + "/kxcall", "send"};
  if (!host.empty()) argv.insert(argv.end(), {"--host", host});
  argv.insert(argv.end(), {"--", std::to_string(channel), body});
  // kxcall refuses an empty body (a receiver drops it); a child of this
  // process sends it through the library instead.
  kxtest::Child sender =
      body.empty() ? kxtest::Child::fork_function([&] {
        return sample::lib::SendData(host.empty() ? nullptr : host.c_str(), channel, "", 0) == 0 ? 0 : 1;
      })
                   : kxtest::Child::spawn(argv);
  std::optional<int> exit_code;
  RunUntil([&] {
    if (!exit_code) exit_code = sender.wait_exit(0);
    return exit_code.has_value();
  });
  if (exit_code != 0) ADD_FAILURE() << "kxcall send exited " << exit_code.value_or(-1);
  return exit_code == 0;
}

void Click(QWidget* window, const char* name) {
  auto* button = Control<QAbstractButton>(window, name);
  // ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_NE(button, nullptr) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

void Type(QWidget* window, const char* name, const QString& text) {
  auto* box = Control<QLineEdit>(window, name);
  ASSERT_NE(box, nullptr) << name;
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Delete);
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
  if (ascii) {
    QTest::keyClicks(box, text);
  } else {
    // Japanese comes through the input method, committed in one go.
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(box, &commit);
  }
  // Catches a box that filters or shortens its input.
  ASSERT_EQ(box->text(), text);
}

void SampleTest::TearDown() {
  BoxAnswerer boxes;  // a box left by a failing test must not hold up the end
  for (QWidget* window : QApplication::topLevelWidgets()) window->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  sample::lib::EndAll();
}

void SaveScreenshot(QWidget* window, const std::string& name) {
  const QString dir = QString::fromStdString(kxtest::bin_dir() + "/../test-artifacts");
  QDir().mkpath(dir);
  // grab() renders the widget even if it was never shown.
  window->grab().save(dir + "/" + QString::fromStdString(name) + ".png");
}

}  // namespace sampletest
