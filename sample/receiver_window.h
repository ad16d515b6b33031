// SPDX-License-Identifier: MIT
// The receiver window 受信側: opens a channel of this machine for itself,
// and shows each message that arrives on it with the sender's time, address,
// host name and the number of bytes received.
#pragma once

#include "form_window.h"

class QLineEdit;
class QPushButton;

namespace sample {

class ReceiverWindow : public FormWindow {
  Q_OBJECT

 public:
  ReceiverWindow();

 protected:
  void mousePressed(double x, double y) override;

 private:
  void startReceiving();
  void endReceiving();

  QLineEdit* channel_id_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* end_ = nullptr;
  QLineEdit* time_ = nullptr;
  QLineEdit* ip_ = nullptr;
  QLineEdit* host_name_ = nullptr;
  QLineEdit* size_ = nullptr;
  QLineEdit* data_ = nullptr;
};

}  // namespace sample
