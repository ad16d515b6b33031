// SPDX-License-Identifier: MIT
// What makes a text box of the forms take a single line: a text that comes
// in with line breaks or tabs (pasted, dropped, committed by an input
// method) keeps all its words, each line break (CR LF, LF, CR, and the other
// breaks of Unicode) and each tab becoming one blank. Nothing is lost
// without the user seeing it, and the box sends what it shows.
#pragma once

#include <QString>
#include <QValidator>

class QObject;

namespace sample {

class SingleLineValidator : public QValidator {
  Q_OBJECT

 public:
  explicit SingleLineValidator(QObject* parent);

  // The text on one line, as the rule above makes it.
  static QString singleLine(const QString& text);

  // Rewrites the text in place, keeping the cursor where it was in it;
  // every text is acceptable.
  State validate(QString& text, int& position) const override;
};

}  // namespace sample
