// SPDX-License-Identifier: MIT
#include "trace_list.h"

#include "relay_gui_abi.h"

TraceList::TraceList(QWidget* parent) : QListWidget(parent) {
  // Many lines of one height: let the view skip measuring each.
  setUniformItemSizes(true);
}

int TraceList::addLine(const QString& line) {
  const int place = sortedPlace(line);
  insertItem(place, line);
  if (place > kKxRelayTraceLimit) clear();
  // After emptying, or for place 0, there is no line before: nothing scrolls.
  if (place >= 1 && place - 1 < count()) scrollToItem(item(place - 1), PositionAtTop);
  return place;
}

// After every line that sorts before or equal to the new one, comparing as
// the user's locale does.
int TraceList::sortedPlace(const QString& line) const {
  int low = 0;
  int high = count();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (QString::localeAwareCompare(item(middle)->text(), line) <= 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}
