// SPDX-License-Identifier: MIT
#include "window_host.h"

#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

namespace plat::qt {

// Ties a platform window to a QObject. The constructors create or adopt a window, and a notifier
// on its descriptor makes the Qt event loop call takeOneMessage, which emits messageReceived.
// Directly connected handlers run during that emit and may call setAnswer; the reply goes out
// after they return. A handle of 0 means there is no window, and then nothing is watched.
WindowHost::WindowHost(QWidget* widget)
    : QObject(widget), handle_(plat::window_create(widget->windowTitle().toLocal8Bit().constData())) {
  watchDescriptor();
  followTitleOf(widget);
}

WindowHost::WindowHost(const QString& title, QObject* parent)
    : QObject(parent), handle_(plat::window_create(title.toLocal8Bit().constData())) {
  watchDescriptor();
}

// A handle without a descriptor becomes 0; otherwise the host owns the window and destroys it.
WindowHost::WindowHost(plat::WindowHandle adopted, QObject* parent)
    : QObject(parent), handle_(plat::window_descriptor(adopted) >= 0 ? adopted : 0) {
  watchDescriptor();
}

WindowHost::~WindowHost() {
  if (handle_ != 0) plat::window_destroy(handle_);
}

bool WindowHost::setTitle(const QString& title) {
  if (followed_widget_) followed_widget_->removeEventFilter(this);
  followed_widget_ = nullptr;
  return applyTitle(title);
}

void WindowHost::setAnswer(int32_t answer) {
  // Null outside a sent message's handlers and for posted messages, where an answer has no effect.
  if (current_answer_) *current_answer_ = answer;
}

bool WindowHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == followed_widget_ && event->type() == QEvent::WindowTitleChange) {
    applyTitle(followed_widget_->windowTitle());
  }
  return QObject::eventFilter(watched, event);
}

void WindowHost::watchDescriptor() {
  if (handle_ == 0) return;
  notifier_ = new QSocketNotifier(plat::window_descriptor(handle_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &WindowHost::takeOneMessage);
}

void WindowHost::followTitleOf(QWidget* widget) {
  followed_widget_ = widget;
  widget->installEventFilter(this);
}

bool WindowHost::applyTitle(const QString& title) {
  return handle_ != 0 && plat::window_set_title(handle_, title.toLocal8Bit().constData());
}

// One message per wake-up: the descriptor is level-triggered, so the notifier
// fires again while more wait, and the event loop serves other sources in
// between.
void WindowHost::takeOneMessage() {
  plat::WindowMessage message{};
  if (!plat::window_take(handle_, &message)) return;

  int32_t answer = 0;
  // A handler may run a modal loop that re-enters this function; restoring the outer pointer lets
  // it still answer its own message afterwards.
  int32_t* const outer_answer = current_answer_;
  current_answer_ = message.sent ? &answer : nullptr;
  const QPointer<WindowHost> alive(this);
  emit messageReceived(message.message, message.wparam, message.lparam, message.sent);
  // Must precede any use of members, which no longer exist then.
  if (!alive) return;  // a handler ended the host, and with it the window
  current_answer_ = outer_answer;
  if (message.sent) plat::window_reply(handle_, message, answer);
}

}  // namespace plat::qt
