// SPDX-License-Identifier: MIT
// Channel 5, the example of the library's command line. The end-to-end case
// runs a real relay; the dialog cases run the relay core in this process,
// with the Qt module in this process too (kx keeps it in a helper process),
// under the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "signal_codes.h"
#include "mailslot.h"
#include "relay_channel.h"
#include "relay_core.h"
#include "relay_display.h"
#include "relay_gui_abi.h"

namespace {

using relaytest::Bytes;
using relaytest::BytesOf;
using relaytest::Channel;

TEST(Channel5, ServedEndToEndAsynchronouslyAndEndedByTheLibrarySignal) {
  Channel channel(5);
  const std::string line =
      "0,0," + std::to_string(channel.window()) + ",5,100,PelmS005,PelmR005";
  ASSERT_EQ(line, channel.CommandLine());
  kxtest::Child relay = channel.StartReady();
  channel.Send(BytesOf("first"));
  channel.Send(BytesOf("second"));

  // The first tick reads: the acknowledged flag starts set.
  ASSERT_EQ(channel.NextNotification(1000), kx::EncodeSignal(5));
  EXPECT_EQ(channel.TakeForwarded(), BytesOf("first"));
  // Unacknowledged, the notification comes again on every tick, and the
  // second message stays in the relay inbox.
  EXPECT_GE(channel.CountNotifications(500), 2);
  EXPECT_EQ(channel.TakeForwarded(), std::nullopt);

  EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_ACK)), 0);
  while (channel.NextNotification(0)) {
  }
  ASSERT_EQ(channel.NextNotification(), kx::EncodeSignal(5));
  EXPECT_EQ(channel.TakeForwarded(), BytesOf("second"));

  EXPECT_EQ(channel.Signal(kx::EncodeSignal(kx::SIGNAL_TERMINATE)), 0);
  EXPECT_EQ(relay.wait_exit(kxtest::patient_ms(3000)), 0);
  EXPECT_FALSE(relaytest::InboxExists("PelmR005"));
}

// The relay core of this process, started in display mode without its loop.
class DialogInProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KX", "", 1);
    kxrelay::DisplayInThisProcess();
  }

  void Start(const std::string& line) {
    ASSERT_EQ(kxrelay::StartRelay(line), kxrelay::StartOutcome::kRunning);
    ASSERT_NE(QApplication::instance(), nullptr) << "the dialog module did not start Qt";
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->findChild<QPushButton*>("1000")) dialog_ = widget;
    }
    ASSERT_NE(dialog_, nullptr);
    QApplication::processEvents();
  }

  template <typename T>
  T* Control(int id) const {
    return dialog_->findChild<T*>(QString::number(id));
  }

  QString Indicator() const { return Control<QLabel>(1007)->text(); }

  // The six edits, from the top edit down.
  std::vector<std::string> EditsFromTop() const {
    auto edits = dialog_->findChildren<QLineEdit*>();
    std::sort(edits.begin(), edits.end(),
              [](QLineEdit* a, QLineEdit* b) { return a->y() < b->y(); });
    std::vector<std::string> texts;
    for (QLineEdit* e : edits) texts.push_back(e->text().toStdString());
    return texts;
  }

  QWidget* dialog_ = nullptr;
};

TEST_F(DialogInProcess, ShowsTheSettingsIndicatorAndJapaneseLabels) {
  Start("0,0,1234,5,100,PelmS005,PelmR005");
  EXPECT_EQ(EditsFromTop(),
            (std::vector<std::string>{"0", "1234", "5", "100", "PelmS005", "PelmR005"}));
  // Three ticks on an empty inbox.
  std::vector<QString> glyphs;
  for (int i = 0; i < 3; ++i) {
    kxrelay::Tick();
    glyphs.push_back(Indicator());
  }
  EXPECT_EQ(glyphs, (std::vector<QString>{"＋", "＊", "＋"}));

  // Shown and activated: the dialog carries the relay window title.
  EXPECT_EQ(dialog_->windowTitle(), "PelmW005");
  EXPECT_NE(plat::window_find("PelmW005"), 0);
  EXPECT_TRUE(dialog_->isVisible());

  // Tab order is the template order of the tab stops.
  std::vector<int> tab_order;
  QWidget* widget = Control<QPushButton>(1000);
  do {
    if (widget->focusPolicy() & Qt::TabFocus) tab_order.push_back(widget->property("controlId").toInt());
    widget = widget->nextInFocusChain();
  } while (widget != Control<QPushButton>(1000));
  EXPECT_EQ(tab_order, (std::vector<int>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1008}));
  EXPECT_EQ(QApplication::focusWidget(), Control<QPushButton>(1000));

  const QString artifacts = QStringLiteral(KX_TEST_ARTIFACTS_DIR);
  QDir().mkpath(artifacts);
  const QString png = artifacts + "/relay_dialog_101.png";
  EXPECT_TRUE(dialog_->grab().save(png)) << png.toStdString();
}

// The dialog's rectangles are fixed and the Japanese faces at hand may be
// wider than they allow: no label may lose letters to its box.
TEST_F(DialogInProcess, EveryLabelShowsWhole) {
  Start("0,0,1234,5,100,PelmS005,PelmR005");
  for (QLabel* label : dialog_->findChildren<QLabel*>()) {
    const QFontMetrics metrics(label->font());
    EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width())
        << label->text().toStdString();
  }
}

// Only the forced-termination button ends the relay: Return in an edit or in
// the trace list is a command like any other and changes nothing. Space on
// the focused button still presses it.
TEST_F(DialogInProcess, ReturnKeyDoesNotPressTheForcedTerminationButton) {
  Start("0,0,1234,5,100,PelmS005,PelmR005");
  auto* button = Control<QPushButton>(1000);
  // The real handler would end this test's process: count presses instead.
  QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
  int presses = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });

  for (QWidget* target : {static_cast<QWidget*>(Control<QLineEdit>(1001)),
                          static_cast<QWidget*>(Control<QListWidget>(1006))}) {
    target->setFocus();
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
      QApplication::sendEvent(target, &release);
    }
  }
  QApplication::processEvents();
  EXPECT_EQ(presses, 0);

  button->setFocus();
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(button, &space);
  QKeyEvent space_up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(button, &space_up);
  QApplication::processEvents();
  EXPECT_EQ(presses, 1);
}

TEST_F(DialogInProcess, BlinkPhaseCarriesOverAndTheTraceShowsZeroBytesAsBlanks) {
  Channel channel(5);
  Start(channel.CommandLine());
  for (int i = 0; i < 3; ++i) kxrelay::Tick();  // ＋ ＊ ＋: the blink flag is 1 now
  const Bytes message = {std::byte{'a'}, std::byte{0}, std::byte{'b'}};
  channel.Send(message);
  kxrelay::Tick();  // forwards; shows no glyph
  EXPECT_EQ(Indicator(), "＋");
  EXPECT_EQ(channel.TakeForwarded(), message);
  EXPECT_EQ(channel.NextNotification(1000), kx::EncodeSignal(5));
  auto* trace = Control<QListWidget>(1006);
  ASSERT_EQ(trace->count(), 1);
  EXPECT_EQ(trace->item(0)->text(), "a b");

  std::vector<QString> waiting;
  for (int i = 0; i < 3; ++i) {
    kxrelay::Tick();
    waiting.push_back(Indicator());
  }
  EXPECT_EQ(waiting, (std::vector<QString>{"▲", "☆", "▲"}));
}

TEST_F(DialogInProcess, DisplayFlagTwoShowsTheDialogEmpty) {
  unsetenv("KX");
  Channel channel(5);
  std::string line = channel.CommandLine();
  line[0] = '2';
  Start(line);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(EditsFromTop(), std::vector<std::string>(6, ""));
  channel.Send(BytesOf("unseen"));
  kxrelay::Tick();
  kxrelay::Tick();
  EXPECT_EQ(channel.TakeForwarded(), BytesOf("unseen"));
  EXPECT_EQ(Indicator(), "");
  EXPECT_EQ(Control<QListWidget>(1006)->count(), 0);
}

// The trace list through the module's table, as the core calls it.
TEST_F(DialogInProcess, TraceListKeepsSortOrderScrollsAndEmptiesBeyondTheLimit) {
  Start("0,0,1234,5,100000,PelmS005,PelmR005");
  // The module the core loaded: loading it again gives the same instance.
  void* module = plat::library_load((kxtest::bin_dir() + "/" + kKxRelayGuiFile).c_str());
  ASSERT_NE(module, nullptr);
  const KxRelayGui* gui =
      reinterpret_cast<KxRelayGuiEntry>(plat::library_symbol(module, kKxRelayGuiSymbol))();
  auto* trace = Control<QListWidget>(1006);
  auto add = [gui](const std::string& line) {
    gui->add_trace(line.data(), static_cast<int32_t>(line.size()));
  };

  add("b");
  add("a");
  add("c");
  ASSERT_EQ(trace->count(), 3);
  EXPECT_EQ(trace->item(0)->text(), "a");
  EXPECT_EQ(trace->item(2)->text(), "c");

  trace->clear();
  for (int i = 0; i < 100; ++i) add("m" + std::to_string(1000 + i));
  add("m1050x");  // lands at place 51: the line before it becomes the top line
  QApplication::processEvents();
  EXPECT_EQ(trace->indexAt(QPoint(2, 2)).row(), 50);

  trace->clear();
  for (int i = 0; i <= 10000; ++i) add("line" + std::to_string(100000 + i));
  EXPECT_EQ(trace->count(), 10001) << "a line at place 10000 is kept";
  add("line999999");  // place 10001
  EXPECT_EQ(trace->count(), 0) << "a line beyond the limit empties the list";
  add("z");
  EXPECT_EQ(trace->count(), 1);
}

}  // namespace
