// SPDX-License-Identifier: MIT
#include "form_message_box.h"

#include <QKeyEvent>

#include "key_repeats.h"

namespace sample {

FormMessageBox::FormMessageBox(const QString& caption, const QString& text, QWidget* parent)
    : QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent) {
  KeyRepeats::watchApplication();  // marks the repeats before the box sees them
  takeKeysFromFreshPresses();
}

// Key events go to the control with the focus: each one of the box's
// controls is watched, the box too.
void FormMessageBox::takeKeysFromFreshPresses() {
  installEventFilter(this);
  for (QWidget* control : findChildren<QWidget*>()) control->installEventFilter(this);
}

// A repeat goes nowhere, a fresh press is the box's, and a release goes on
// only for a key the box has taken a fresh press of.
bool FormMessageBox::eventFilter(QObject*, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->isAutoRepeat()) return true;
  if (type == QEvent::KeyPress) {
    pressed_here_.insert(key->key());
    return false;
  }
  return !pressed_here_.contains(key->key());
}

}  // namespace sample
