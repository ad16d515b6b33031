// SPDX-License-Identifier: MIT
// The sender window 送信側: sends the text of a box to a channel of this
// machine or of another one, with or without asking for a delivery
// confirmation, and shows when the confirmation arrives on its own
// confirmation channel.
#pragma once

#include "form_window.h"

class QCheckBox;
class QFrame;
class QLineEdit;
class QPushButton;

namespace sample {

class SenderWindow : public FormWindow {
  Q_OBJECT

 public:
  SenderWindow();

 protected:
  void mousePressed(double x, double y) override;

 private:
  void send();
  void confirmationClicked(bool ticked);

  QLineEdit* destination_ = nullptr;
  QLineEdit* channel_id_ = nullptr;
  QLineEdit* data_ = nullptr;
  QPushButton* send_ = nullptr;
  QFrame* frame_ = nullptr;
  QCheckBox* confirm_ = nullptr;
  QLineEdit* confirm_id_ = nullptr;
  QLineEdit* status_ = nullptr;
};

}  // namespace sample
