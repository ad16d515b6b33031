// SPDX-License-Identifier: MIT
// The monitor dialog's trace list (control 1006): lines kept in sort order,
// emptied when a new line lands beyond the trace limit.
#pragma once

#include <QListWidget>

class TraceList : public QListWidget {
  Q_OBJECT

 public:
  explicit TraceList(QWidget* parent);

  // Inserts the line at its sorted place and returns that place (counted
  // from 0, as before any emptying); scrolls the line before it to the top.
  int addLine(const QString& line);

 private:
  int sortedPlace(const QString& line) const;
};
