// SPDX-License-Identifier: MIT
// A label that shows its whole caption in the rectangle the layout gives it.
// The windows and the relay's dialog fix their rectangles, and the Japanese
// faces a desktop has may run a few pixels wider than those rectangles allow;
// rather than lose the last letters, the label draws them a little closer
// together.
#pragma once

#include <QLabel>

namespace kxwidgets {

class FittedLabel : public QLabel {
 public:
  FittedLabel(const QString& caption, QWidget* parent);

  // Fits the caption to the label's present width and font; font changes and
  // resizes refit it by themselves.
  void fit();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool fitting_ = false;
};

}  // namespace kxwidgets
