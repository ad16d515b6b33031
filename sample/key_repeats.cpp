// SPDX-License-Identifier: MIT
#include "key_repeats.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace sample {
namespace {

// Keys without a native code (made by a program) are told by their Qt key.
quint32 KeyOf(const QKeyEvent* event) {
  return event->nativeScanCode() != 0 ? event->nativeScanCode()
                                      : 0x80000000u | static_cast<quint32>(event->key());
}

}  // namespace

void KeyRepeats::watchApplication() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || application->findChild<KeyRepeats*>(QString(), Qt::FindDirectChildrenOnly)) {
    return;
  }
  application->installEventFilter(new KeyRepeats(application));
}

KeyRepeats::KeyRepeats(QObject* parent) : QObject(parent) {}

bool KeyRepeats::isRepeat(const QKeyEvent* press) const {
  if (press->isAutoRepeat()) return true;
  const auto last = last_release_.constFind(KeyOf(press));
  return last != last_release_.constEnd() && press->timestamp() != 0 && *last == press->timestamp();
}

void KeyRepeats::noteRelease(const QKeyEvent* release) {
  last_release_.insert(KeyOf(release), release->timestamp());
}

// The marked press goes its whole way (to the parents of a widget that does
// not take it) in place of the first; that one then goes no further.
bool KeyRepeats::eventFilter(QObject* receiver, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    noteRelease(static_cast<QKeyEvent*>(event));
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* press = static_cast<QKeyEvent*>(event);
  if (press->isAutoRepeat() || !isRepeat(press)) return false;
  QKeyEvent marked(QEvent::KeyPress, press->key(), press->modifiers(), press->nativeScanCode(),
                   press->nativeVirtualKey(), press->nativeModifiers(), press->text(),
                   /*autorep=*/true, static_cast<quint16>(press->count()), press->device());
  marked.setTimestamp(press->timestamp());
  marked.setAccepted(false);
  QCoreApplication::sendEvent(receiver, &marked);
  press->setAccepted(true);
  return true;
}

}  // namespace sample
