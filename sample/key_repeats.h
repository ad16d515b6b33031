// SPDX-License-Identifier: MIT
// Marks every repeat of a held key as a repeat. A held key repeats as a
// release and a press with the same time stamp; the X platform marks such a
// pair only when it finds the press already queued behind the release, and a
// busy program often reads the release first: the press then arrives as a
// fresh one. The buttons and boxes that act once per press rely on
// QKeyEvent::isAutoRepeat(), so this filter, installed on the application,
// replaces such a press by the same press marked as a repeat before any
// widget sees it. A release cannot be told apart at the time it arrives (the
// press that would make it a repeat is still to come): it goes on as it is.
#pragma once

#include <QHash>
#include <QObject>

class QEvent;
class QKeyEvent;

namespace sample {

class KeyRepeats : public QObject {
  Q_OBJECT

 public:
  // Installs one filter on the application (again: nothing more).
  static void watchApplication();

  // Whether a press repeats a held key, by its own mark or because it came
  // at the very time of the last release of the same key. Releases update
  // what the filter knows.
  bool isRepeat(const QKeyEvent* press) const;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  explicit KeyRepeats(QObject* parent);

  void noteRelease(const QKeyEvent* release);

  QHash<quint32, quint64> last_release_;  // native key code: time stamp
};

}  // namespace sample
