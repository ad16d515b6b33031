// SPDX-License-Identifier: MIT
// The three windows' fixed layout: names, captions, rectangles in twips, tab
// order, initial texts, fonts and colours.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "menu_window.h"
#include "receiver_window.h"
#include "sample_test_support.h"
#include "sender_window.h"

namespace {

using sampletest::Control;

// Compares the three windows with tables of expected values. The parameterised tests take a row,
// build a fresh window through Make, find the control by its object name and check its rectangle,
// text or place in the tab order. The Look tests build their windows on the stack and read fonts,
// colours, caption widths and window attributes from them. No window is shared between tests, so
// they can run in any order, and only the tab order test shows and activates its window, because
// focus depends on that.
enum class Kind { menu, receiver, sender };

// The caller owns the window. The windows also carry WA_DeleteOnClose, so a test must not close
// one and let the deferred deletion run while the pointer still holds it: it would be deleted
// twice.
std::unique_ptr<QWidget> Make(Kind kind) {
  switch (kind) {
    case Kind::menu: return std::make_unique<sample::MenuWindow>();
    case Kind::receiver: return std::make_unique<sample::ReceiverWindow>();
    case Kind::sender: return std::make_unique<sample::SenderWindow>();
  }
  // Reached only by a value outside the enum. With no default case in the switch, a compiler can
  // warn when a new kind is not handled.
  return nullptr;
}

// TabOrder uses these as test name suffixes, so they must stay unique and hold only letters,
// digits and underscores, as GoogleTest requires.
const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::menu: return "menu";
    case Kind::receiver: return "receiver";
    case Kind::sender: return "sender";
  }
  return "";
}

// One control, or the window itself when control is empty (its rectangle is
// then the client area at 0, 0). Rectangles in twips; text is the caption or
// initial text.
struct Placed {
  Kind kind;
  const char* control;
  // Each value in the table is a multiple of 15, so the division into pixels leaves no remainder;
  // a new row should keep to that.
  int left, top, width, height;
  const char* text;
};

// GoogleTest finds this by argument lookup and prints it as the parameter of a failing test, in
// place of the struct's raw bytes.
void PrintTo(const Placed& p, std::ostream* out) {
  *out << NameOf(p.kind) << '.' << (*p.control ? p.control : "window");
}

// Push buttons and check boxes both come in through QAbstractButton. A child of another type gives
// an empty string, which is what the row for Line1, a plain QFrame, expects.
QString TextOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* box = qobject_cast<QLineEdit*>(widget)) return box->text();
  return widget->isWindow() ? widget->windowTitle() : QString();
}

class Layout : public testing::TestWithParam<Placed> {};

TEST_P(Layout, ControlSitsAtItsTwipsWithItsText) {
  const Placed& p = GetParam();
  // The window is never shown here, so the geometry read below is what its construction alone has
  // set.
  std::unique_ptr<QWidget> window = Make(p.kind);
  QWidget* widget = *p.control ? Control<QWidget>(window.get(), p.control) : window.get();
  ASSERT_NE(widget, nullptr) << p.control;
  // 15 twips make a pixel at 96 dpi (1440 twips to the inch). Command1 at 540, 90, 2985, 1095
  // becomes 36, 6, 199, 73.
  const QRect expected(p.left / 15, p.top / 15, p.width / 15, p.height / 15);
  if (widget->isWindow()) {
    // Only the size counts for a window; the 0, 0 of its row is not compared. Its object name must
    // equal its caption, as VisibleWindowsNamed in the menu tests finds windows by that name.
    EXPECT_EQ(widget->size(), expected.size());
    EXPECT_EQ(widget->objectName(), QString::fromUtf8(p.text));
  } else {
    EXPECT_EQ(widget->geometry(), expected);
  }
  EXPECT_EQ(TextOf(widget), QString::fromUtf8(p.text));
}

// The controls of the three windows, relative to the client area, or to the
// frame for the three controls inside Frame1.
INSTANTIATE_TEST_SUITE_P(
    Windows, Layout,
    testing::Values(
        Placed{Kind::menu, "", 0, 0, 4125, 2415, "MENU"},
        Placed{Kind::menu, "Command1", 540, 90, 2985, 1095, "受信"},
        Placed{Kind::menu, "Command2", 540, 1215, 2985, 1095, "送信"},
        Placed{Kind::receiver, "", 0, 0, 5340, 4980, "受信側"},
        Placed{Kind::receiver, "Label1", 540, 90, 4065, 600, "通信サンプル(受信)"},
        Placed{Kind::receiver, "Label2", 1530, 855, 1140, 285, "受信識別ID"},
        Placed{Kind::receiver, "受信ID", 2745, 810, 555, 330, "1"},
        Placed{Kind::receiver, "コマンド1", 1305, 1260, 1140, 690, "受信開始"},
        Placed{Kind::receiver, "コマンド4", 2565, 1260, 1095, 690, "受信終了"},
        Placed{Kind::receiver, "Label3", 945, 2250, 1050, 240, "受信情報"},
        Placed{Kind::receiver, "Label4", 1440, 2565, 645, 240, "時間"},
        Placed{Kind::receiver, "Label5", 1395, 2880, 735, 240, "IP"},
        Placed{Kind::receiver, "Label6", 1395, 3195, 780, 240, "端末名"},
        Placed{Kind::receiver, "Label7", 1395, 3510, 870, 240, "受信サイズ"},
        Placed{Kind::receiver, "時間", 2385, 2565, 1725, 285, ""},
        Placed{Kind::receiver, "IP", 2385, 2880, 1725, 285, ""},
        Placed{Kind::receiver, "端末名", 2385, 3195, 1725, 270, ""},
        Placed{Kind::receiver, "受信サイズ", 2385, 3465, 735, 270, ""},
        Placed{Kind::receiver, "Label8", 3150, 3510, 510, 240, "Byte"},
        Placed{Kind::receiver, "Label9", 765, 3870, 555, 240, "文字"},
        Placed{Kind::receiver, "データ", 1395, 3870, 3525, 825, ""},
        // The line from (495, 2070) to (4410, 2070), 3 pixels wide, centred on it.
        Placed{Kind::receiver, "Line1", 495, 2055, 3915, 45, ""},
        Placed{Kind::sender, "", 0, 0, 5625, 4455, "送信側"},
        Placed{Kind::sender, "Label1", 765, 90, 4065, 600, "通信サンプル(送信)"},
        Placed{Kind::sender, "Label2", 360, 945, 2580, 600,
               "送信先IP（NTの場合）\n送信先端末名(NT or 95の場合)\n何もなしなら自分の端末に送信"},
        Placed{Kind::sender, "送り先", 3015, 1260, 1905, 285, ""},
        Placed{Kind::sender, "Label3", 1620, 1710, 1320, 240, "送信先識別ID"},
        Placed{Kind::sender, "受信ID", 3015, 1665, 690, 285, "1"},
        Placed{Kind::sender, "Label4", 675, 2160, 825, 240, "送信文字"},
        Placed{Kind::sender, "データ", 1620, 2160, 3300, 825, ""},
        Placed{Kind::sender, "コマンド1", 1530, 3150, 1410, 645, "送信開始"},
        Placed{Kind::sender, "Frame1", 3060, 3105, 2355, 915, ""},
        Placed{Kind::sender, "送信確認", 135, 540, 2085, 240, "送信できたか確認する"},
        Placed{Kind::sender, "Label5", 180, 225, 915, 195, "送信確認:ID"},
        Placed{Kind::sender, "送信確認ID", 1170, 180, 690, 270, "100"},
        Placed{Kind::sender, "Label6", 90, 3870, 825, 240, "送信状況"},
        Placed{Kind::sender, "送信状況", 1035, 3870, 1950, 270, ""}));

struct Chain {
  Kind kind;
  // Must hold at least one name, since the test takes the first again to close the round.
  std::vector<const char*> order;  // first: where the focus starts
};

void PrintTo(const Chain& c, std::ostream* out) { *out << NameOf(c.kind); }

class TabOrder : public testing::TestWithParam<Chain> {};

TEST_P(TabOrder, FocusStartsOnTheFirstAndTabVisitsEachInTurn) {
  std::unique_ptr<QWidget> window = Make(GetParam().kind);
  window->show();
  QApplication::setActiveWindow(window.get());
  // Without an active window QApplication::focusWidget() is null, so the walk cannot begin before
  // this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QStringList visited;
  // One step more than there are controls, to see the focus wrap. The menu's two buttons give
  // three visits: Command1, Command2, Command1.
  for (std::size_t i = 0; i <= GetParam().order.size(); ++i) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // Noted before Tab is sent, so the first entry is where the focus started by itself.
    visited << focus->objectName();
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  QStringList expected;
  for (const char* name : GetParam().order) expected << QString::fromUtf8(name);
  expected << expected.first();  // and round again
  EXPECT_EQ(visited, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TabOrder,
    testing::Values(Chain{Kind::menu, {"Command1", "Command2"}},
                    Chain{Kind::receiver,
                          {"受信ID", "コマンド1", "コマンド4", "時間", "IP", "端末名", "受信サイズ", "データ"}},
                    Chain{Kind::sender,
                          {"送り先", "受信ID", "データ", "コマンド1", "送信確認", "送信確認ID", "送信状況"}}),
    [](const testing::TestParamInfo<Chain>& info) { return NameOf(info.param.kind); });

// Whether the face that actually draws a font has Japanese glyphs.
bool DrawsJapanese(const QFont& font) {
  // QFont::family() returns only the name asked for; QFontInfo tells which family was matched,
  // possibly a substitute.
  return QFontDatabase::writingSystems(QFontInfo(font).family()).contains(QFontDatabase::Japanese);
}

TEST(Look, GothicFontsAreAskedForByNameAndDrawnByAJapaneseFace) {
  sample::MenuWindow menu;
  sample::ReceiverWindow receiver;
  sample::SenderWindow sender;
  struct Expected {
    QWidget* control;
    qreal points;
  };
  for (const Expected& e : {Expected{Control<QWidget>(&menu, "Command1"), 18},
                            Expected{Control<QWidget>(&menu, "Command2"), 18},
                            Expected{Control<QWidget>(&receiver, "Label1"), 21.75},
                            Expected{Control<QWidget>(&sender, "Label1"), 21.75}}) {
    ASSERT_NE(e.control, nullptr);
    const QFont font = e.control->font();
    // This is the requested name and holds even where that font is not installed; DrawsJapanese
    // below judges the substitute.
    EXPECT_EQ(font.family(), QStringLiteral("ＭＳ ゴシック"));
    // An exact comparison is fine because 18 and 21.75 have exact binary values.
    EXPECT_EQ(font.pointSizeF(), e.points);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_TRUE(DrawsJapanese(font)) << QFontInfo(font).family().toStdString();
  }
  // Controls without a font of their own draw Japanese captions, too.
  EXPECT_TRUE(DrawsJapanese(Control<QWidget>(&receiver, "Label2")->font()));
}

// The windows' rectangles are fixed and the Japanese faces at hand may be
// wider than they allow: no caption may lose letters to its box.
TEST(Look, EveryCaptionShowsWhole) {
  sample::ReceiverWindow receiver;
  sample::SenderWindow sender;
  // The list type is spelled out because the two pointers differ in type and a plain braced list
  // could not be deduced.
  for (QWidget* window : std::initializer_list<QWidget*>{&receiver, &sender}) {
    // The search is recursive, so the label inside Frame1 is measured as well.
    for (QLabel* label : window->findChildren<QLabel*>()) {
      const QFontMetrics metrics(label->font());
      // horizontalAdvance measures a single line, so captions with line breaks, like the sender's
      // Label2 with its three lines, are measured piece by piece.
      for (const QString& line : label->text().split(QLatin1Char('\n'))) {
        // contentsRect leaves out the label's frame and margins, which the text cannot use.
        EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width())
            << label->objectName().toStdString() << ": " << line.toStdString();
      }
    }
  }
}

TEST(Look, ReadOnlyBoxesAreGreyAndSelectableTheStatusIsRedAndNothingIsADefaultButton) {
  sample::MenuWindow menu;
  sample::ReceiverWindow receiver;
  sample::SenderWindow sender;
  for (const char* name : {"時間", "IP", "端末名", "受信サイズ", "データ"}) {
    auto* box = Control<QLineEdit>(&receiver, name);
    ASSERT_NE(box, nullptr) << name;
    EXPECT_TRUE(box->isReadOnly()) << name;
    EXPECT_TRUE(box->focusPolicy() & Qt::TabFocus) << name;  // selectable
    EXPECT_EQ(box->palette().color(QPalette::Base), QColor(192, 192, 192)) << name;
    EXPECT_EQ(box->palette().color(QPalette::Text), QColor(Qt::black)) << name;
  }
  EXPECT_FALSE(Control<QLineEdit>(&receiver, "受信ID")->isReadOnly());
  // The status box is editable too, unlike the receiver's output boxes.
  for (const char* name : {"送り先", "受信ID", "データ", "送信確認ID", "送信状況"}) {
    EXPECT_FALSE(Control<QLineEdit>(&sender, name)->isReadOnly()) << name;
  }
  EXPECT_EQ(Control<QLineEdit>(&sender, "送信状況")->palette().color(QPalette::Text), QColor(255, 0, 0));
  EXPECT_FALSE(Control<QCheckBox>(&sender, "送信確認")->isChecked());
  // The parent matters to the layout table: the check box's rectangle there is relative to Frame1.
  EXPECT_EQ(Control<QWidget>(&sender, "送信確認")->parentWidget()->objectName(), "Frame1");

  auto* line = Control<QFrame>(&receiver, "Line1");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->frameShape(), QFrame::HLine);
  // 3 pixels match the 45 twips of height that Line1 has in the layout table.
  EXPECT_EQ(line->lineWidth(), 3);

  for (QWidget* window : std::initializer_list<QWidget*>{&menu, &receiver, &sender}) {
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
      // QPushButton clicks itself on Return or Enter if either flag is set, and autoDefault starts
      // out on for buttons inside a QDialog, so both are checked.
      EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->objectName().toStdString();
    }
    // The attribute acts on close(), so these stack windows must not be closed here; Qt would try
    // to delete them.
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->parentWidget(), nullptr);  // independent, without owner
  }
  // Pictures for whoever reads the run.
  sampletest::SaveScreenshot(&menu, "sample_menu");
  sampletest::SaveScreenshot(&receiver, "sample_receiver");
  sampletest::SaveScreenshot(&sender, "sample_sender");
}

}  // namespace
