// SPDX-License-Identifier: MIT
// Watches the relay core's timer and window descriptors in the Qt event loop,
// also inside the nested loops of modal boxes, and calls back into the core.
#pragma once

#include <QObject>

#include "relay_gui_abi.h"

class QSocketNotifier;

class DescriptorWatch : public QObject {
  Q_OBJECT

 public:
  explicit DescriptorWatch(const KxRelayCoreCalls* core);

  // Replaces what was watched; a descriptor below 0 is not watched.
  void watch(int timer_descriptor, int window_descriptor);

 private:
  QSocketNotifier* makeNotifier(int descriptor, void (*on_readable)());

  const KxRelayCoreCalls* core_;
  QSocketNotifier* timer_ = nullptr;
  QSocketNotifier* window_ = nullptr;
};
