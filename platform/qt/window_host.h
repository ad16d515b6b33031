// SPDX-License-Identifier: MIT
// Hosts a platform window in the Qt event loop.
//
// The host watches the window's descriptor with a QSocketNotifier, so its
// messages arrive wherever the event loop runs, nested loops included
// (QDialog::exec(), QMessageBox). Each message is emitted as
// messageReceived(); connect to it directly (the default within one
// thread). A sent message is answered once the signal has returned, that is
// after every handler ran, with the value a handler gave setAnswer(), else 0.
//
// A handler that opens a modal box lets further messages in while the box is
// open; if the message it handles was sent, taking the next message answers
// it 0 and a later setAnswer() for it has no effect.
#pragma once

#include "platform.h"

#include <QObject>
#include <QString>

class QSocketNotifier;
class QWidget;

namespace plat::qt {

class WindowHost : public QObject {
  Q_OBJECT

 public:
  // A new window whose title follows widget's windowTitle() (in the
  // locale's encoding) until setTitle() fixes one. The host is a child of
  // the widget and ends with it.
  explicit WindowHost(QWidget* widget);

  // A new window with a fixed title.
  explicit WindowHost(const QString& title, QObject* parent = nullptr);

  // Takes over a window of this process made with plat::window_create.
  explicit WindowHost(plat::WindowHandle adopted, QObject* parent = nullptr);

  // Destroys the window; a sender still waiting receives the answer 0.
  ~WindowHost() override;

  // The window's handle; 0 when it could not be created (or adopted).
  plat::WindowHandle handle() const { return handle_; }

  // Fixes the title (no longer following a widget). False when it is too
  // long once encoded, or there is no window.
  bool setTitle(const QString& title);

  // Sets the answer to the sent message being handled; ignored for posts.
  void setAnswer(int32_t answer);

 signals:
  // One message taken from the window; sent tells that its sender waits.
  void messageReceived(quint32 message, quint32 wparam, qint32 lparam, bool sent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchDescriptor();
  void followTitleOf(QWidget* widget);
  bool applyTitle(const QString& title);
  void takeOneMessage();

  plat::WindowHandle handle_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  QWidget* followed_widget_ = nullptr;
  int32_t* current_answer_ = nullptr;  // the answer of the sent message being handled
};

}  // namespace plat::qt
