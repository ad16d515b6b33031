// SPDX-License-Identifier: MIT
#include "form_button.h"

#include <QKeyEvent>

#include "key_repeats.h"

namespace sample {

FormButton::FormButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  setAutoDefault(false);
  setDefault(false);
  KeyRepeats::watchApplication();  // a held key's repeats come marked as such
}

// A push button outside a dialog takes Return only as a default button, and
// these never are one. One press, one click: a held key repeats nothing, as
// with Space (whose repeats the button leaves alone as well). Return with
// Ctrl, Alt or Meta is left to the window.
void FormButton::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const auto chords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (!enter || (event->modifiers() & chords)) {
    QPushButton::keyPressEvent(event);
    return;
  }
  if (!event->isAutoRepeat()) click();
  event->accept();
}

}  // namespace sample
