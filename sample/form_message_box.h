// SPDX-License-Identifier: MIT
// The sample's message box: the application title (or a caption of its
// own), one OK button, no icon, modal. It takes the keyboard from a fresh
// press on: the key that was down when it opened (the press that clicked
// the button behind it, held on) reaches it neither with its repeats nor
// with its release, so that a held Return, Enter or Space neither closes
// the box at once nor opens the next one.
#pragma once

#include <QMessageBox>
#include <QSet>
#include <QString>

class QEvent;
class QObject;
class QWidget;

namespace sample {

class FormMessageBox : public QMessageBox {
  Q_OBJECT

 public:
  FormMessageBox(const QString& caption, const QString& text, QWidget* parent);

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  void takeKeysFromFreshPresses();

  QSet<int> pressed_here_;  // keys the box has taken a fresh press of
};

}  // namespace sample
