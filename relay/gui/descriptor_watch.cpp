// SPDX-License-Identifier: MIT
#include "descriptor_watch.h"

#include <QSocketNotifier>

// Turns readiness of two descriptors into calls through the core's table, with one notifier each
// that watch() replaces as a pair.
DescriptorWatch::DescriptorWatch(const KxRelayCoreCalls* core) : core_(core) {}

void DescriptorWatch::watch(int timer_descriptor, int window_descriptor) {
  // Old notifiers go first, so a descriptor passed again never has two; on the first call both are
  // null, which delete accepts.
  delete timer_;
  delete window_;
  timer_ = makeNotifier(timer_descriptor, core_->timer_readable);
  window_ = makeNotifier(window_descriptor, core_->window_readable);
}

QSocketNotifier* DescriptorWatch::makeNotifier(int descriptor, void (*on_readable)()) {
  // For -1, say, the member becomes null and the next watch() has nothing to delete.
  if (descriptor < 0) return nullptr;
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  // Both descriptors stay readable until the core has consumed them.
  connect(notifier, &QSocketNotifier::activated, this, [on_readable] { on_readable(); });
  return notifier;
}
