// SPDX-License-Identifier: MIT
#include "fitted_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStringList>

namespace kxwidgets {
namespace {

// Tighter than this and the letters touch; a caption that still does not fit
// is then cut as any label's would be.
constexpr int kTightestSpacingPercent = 85;

int WidestLine(const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  return widest;
}

}  // namespace

FittedLabel::FittedLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {}

void FittedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) fit();
}

void FittedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void FittedLabel::fit() {
  if (fitting_) return;  // setFont() below raises a font change of its own
  fitting_ = true;
  QFont candidate = font();
  const int room = contentsRect().width();
  int percent = 100;
  candidate.setLetterSpacing(QFont::PercentageSpacing, percent);
  while (percent > kTightestSpacingPercent && WidestLine(candidate, text()) > room) {
    candidate.setLetterSpacing(QFont::PercentageSpacing, --percent);
  }
  if (candidate.letterSpacing() != font().letterSpacing() ||
      candidate.letterSpacingType() != font().letterSpacingType()) {
    setFont(candidate);
  }
  fitting_ = false;
}

}  // namespace kxwidgets
