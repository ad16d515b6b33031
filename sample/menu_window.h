// SPDX-License-Identifier: MIT
// The menu window MENU, the start window of the sample: its two buttons
// show the receiver and the sender window, each made when it does not exist
// yet. Closing it ends every channel the application holds; the working
// windows stay open and keep working.
#pragma once

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace sample {

class ReceiverWindow;
class SenderWindow;

class MenuWindow : public QWidget {
  Q_OBJECT

 public:
  MenuWindow();

  // The working windows while they exist (tests find them here).
  ReceiverWindow* receiverWindow() const;
  SenderWindow* senderWindow() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void showReceiver();
  void showSender();

  QPushButton* receive_ = nullptr;
  QPushButton* send_ = nullptr;
  QPointer<ReceiverWindow> receiver_;
  QPointer<SenderWindow> sender_;
};

}  // namespace sample
