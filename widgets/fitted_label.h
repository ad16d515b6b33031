// SPDX-License-Identifier: MIT
// A label that shows its whole caption in the rectangle the layout gives it.
// The Japanese faces that stand in for the gothic of the windows and dialogs
// run a few pixels wider than the face their layout was drawn for; rather
// than lose the last letters, the label draws them a little closer together.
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
