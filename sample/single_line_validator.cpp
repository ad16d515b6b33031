// SPDX-License-Identifier: MIT
#include "single_line_validator.h"

#include <algorithm>

namespace sample {
namespace {

// Line feed, vertical tab, form feed, carriage return, next line, and the
// line and paragraph separators; the tab goes the same way.
bool BreaksTheLine(QChar c) {
  switch (c.unicode()) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x0085:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// The text on one line; position, a place in it, moves with what it marks.
QString OnOneLine(const QString& text, int& position) {
  QString out;
  out.reserve(text.size());
  int new_position = position;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      if (i < position) --new_position;  // CR LF is one break: one blank
      continue;
    }
    out += BreaksTheLine(c) ? QChar(u' ') : c;
  }
  position = new_position;
  return out;
}

}  // namespace

SingleLineValidator::SingleLineValidator(QObject* parent) : QValidator(parent) {}

QString SingleLineValidator::singleLine(const QString& text) {
  int position = 0;
  return OnOneLine(text, position);
}

QValidator::State SingleLineValidator::validate(QString& text, int& position) const {
  if (std::any_of(text.cbegin(), text.cend(), BreaksTheLine)) text = OnOneLine(text, position);
  return Acceptable;
}

}  // namespace sample
