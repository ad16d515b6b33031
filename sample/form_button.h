// SPDX-License-Identifier: MIT
// The forms' command button: a push button that is never a default button
// and that Return (or Enter) presses while it has the focus, as Space does.
#pragma once

#include <QPushButton>
#include <QString>

class QKeyEvent;
class QWidget;

namespace sample {

class FormButton : public QPushButton {
  Q_OBJECT

 public:
  FormButton(const QString& caption, QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace sample
