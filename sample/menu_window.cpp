// SPDX-License-Identifier: MIT
#include "menu_window.h"

#include <QCloseEvent>
#include <QPushButton>

#include "form_style.h"
#include "kx_calls.h"
#include "receiver_window.h"
#include "sender_window.h"

namespace sample {
namespace {

// Shows a working window, bringing an existing one to the front.
void Present(QWidget* window) {
  window->show();
  // On a window that is already visible show() changes nothing, so raising and activating it are
  // what bring it forward on a repeated click.
  window->raise();
  window->activateWindow();
}

}  // namespace

MenuWindow::MenuWindow() : QWidget(nullptr) {
  setObjectName(QStringLiteral("MENU"));
  setWindowTitle(QStringLiteral("MENU"));
  // Qt deletes the window once its close is accepted, so it must be made with new, as main() does,
  // and not on the stack.
  setAttribute(Qt::WA_DeleteOnClose);
  setFont(defaultFormFont());
  sizeClientTwips(this, 4125, 2415);
  receive_ = addButton(this, "Command1", QStringLiteral("受信"), 540, 90, 2985, 1095);
  send_ = addButton(this, "Command2", QStringLiteral("送信"), 540, 1215, 2985, 1095);
  for (QPushButton* button : {receive_, send_}) button->setFont(gothicFont(18));
  setTabChain({receive_, send_});
  receive_->setFocus();
  connect(receive_, &QPushButton::clicked, this, &MenuWindow::showReceiver);
  connect(send_, &QPushButton::clicked, this, &MenuWindow::showSender);
}

ReceiverWindow* MenuWindow::receiverWindow() const { return receiver_; }
SenderWindow* MenuWindow::senderWindow() const { return sender_; }

void MenuWindow::showReceiver() {
  // The QPointer turns null when its window is destroyed, so a click after that makes a new one
  // with its starting texts; until then the same window is reused.
  if (!receiver_) receiver_ = new ReceiverWindow;
  Present(receiver_);
}

void MenuWindow::showSender() {
  if (!sender_) sender_ = new SenderWindow;
  Present(sender_);
}

// Whatever closes the window; the closing itself is never refused.
void MenuWindow::closeEvent(QCloseEvent* event) {
  lib::EndAll();
  event->accept();
}

}  // namespace sample
