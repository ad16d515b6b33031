// SPDX-License-Identifier: MIT
#include "form_style.h"

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include "fitted_label.h"
#include "form_button.h"
#include "form_message_box.h"
#include "single_line_validator.h"

namespace sample {
namespace {

// Builds the widgets, fonts and message box the windows share. The add functions create a control
// as a child of the given parent, which then owns it, name it, and pass its rectangle to
// placeTwips for conversion to pixels. Both font functions register the substitute faces before
// they build a font, so a missing face still resolves to a Japanese one.
const QString kGothic = QStringLiteral("ＭＳ ゴシック");
const QString kProportionalGothic = QStringLiteral("ＭＳ Ｐゴシック");

// Japanese gothic faces of Debian's font packages, in order of preference
// (fonts-ipafont-gothic, fonts-ipaexfont-gothic, fonts-noto-cjk,
// fonts-vlgothic, fonts-takao-gothic); without them the font matcher would
// pick a face without Japanese glyphs for the name.
void InstallSubstitutes() {
  // The static's initializer runs on the first call only, so later font requests leave Qt's
  // application-wide substitution table alone.
  static const bool installed = [] {
    QFont::insertSubstitutions(kGothic, {QStringLiteral("IPAGothic"), QStringLiteral("IPAexGothic"),
                                         QStringLiteral("Noto Sans Mono CJK JP"),
                                         QStringLiteral("VL Gothic"), QStringLiteral("TakaoGothic")});
    QFont::insertSubstitutions(kProportionalGothic,
                               {QStringLiteral("IPAPGothic"), QStringLiteral("IPAexGothic"),
                                QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic"),
                                QStringLiteral("TakaoPGothic")});
    return true;
  }();
  (void)installed;
}

}  // namespace

void placeTwips(QWidget* control, int left, int top, int width, int height) {
  // Each value is divided on its own and truncated, so edges can fall a pixel short: left 100 and
  // width 100 give 6 + 6 = 12, while 200 twips alone give 13.
  control->setGeometry(pixels(left), pixels(top), pixels(width), pixels(height));
}

QLabel* addLabel(QWidget* parent, const char* name, const QString& caption, int left, int top,
                 int width, int height) {
  auto* label = new kxwidgets::FittedLabel(caption, parent);
  // QLabel guesses the format by default; plain text keeps a caption that looks like markup from
  // being rendered as such.
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromUtf8(name));
  placeTwips(label, left, top, width, height);
  label->fit();  // a hidden widget hears of its size only when shown
  return label;
}

QLineEdit* addTextBox(QWidget* parent, const char* name, const QString& text, int left, int top,
                      int width, int height) {
  auto* box = new QLineEdit(text, parent);
  box->setObjectName(QString::fromUtf8(name));
  // setValidator takes no ownership; the box as parent deletes the validator along with itself.
  box->setValidator(new SingleLineValidator(box));
  placeTwips(box, left, top, width, height);
  return box;
}

QPushButton* addButton(QWidget* parent, const char* name, const QString& caption, int left,
                       int top, int width, int height) {
  auto* button = new FormButton(caption, parent);
  button->setObjectName(QString::fromUtf8(name));
  placeTwips(button, left, top, width, height);
  return button;
}

void setTabChain(std::initializer_list<QWidget*> chain) {
  QWidget* previous = nullptr;
  for (QWidget* control : chain) {
    // Qt links two widgets at a time, so a, b, c becomes (a, b) then (b, c); the pairs must be set
    // in chain order.
    if (previous) QWidget::setTabOrder(previous, control);
    previous = control;
  }
}

void sizeClientTwips(QWidget* window, int width, int height) {
  window->setFixedSize(pixels(width), pixels(height));
}

QFont gothicFont(qreal points) {
  InstallSubstitutes();
  QFont font(kGothic);
  font.setPointSizeF(points);
  font.setWeight(QFont::Normal);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QFont defaultFormFont() {
  InstallSubstitutes();
  QFont font(kProportionalGothic);
  font.setPointSize(9);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

void makeReadOnlyGrey(QLineEdit* box) {
  box->setReadOnly(true);
  box->setValidator(nullptr);  // shows what arrived as it arrived
  QPalette palette = box->palette();
  // Set for all three groups, so the box keeps its colours when the window loses the focus or the
  // box is disabled.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, QColor(192, 192, 192));
    palette.setColor(group, QPalette::Text, Qt::black);
  }
  box->setPalette(palette);
}

void showMessage(QWidget* parent, const QString& text) {
  FormMessageBox box(kApplicationTitle, text, parent);
  // exec() runs a nested event loop: other events, relay notifications among them, can be handled
  // before this returns.
  box.exec();
}

}  // namespace sample
