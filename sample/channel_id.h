// SPDX-License-Identifier: MIT
// Channel IDs as the windows read them from their text boxes.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace sample {

// The numeric value of a text, read the way the forms runtime reads numbers:
// blanks (spaces, tabs, line feeds) are skipped wherever they stand, an
// optional sign, digits with an optional decimal point and an optional
// exponent (E or D) are taken, and reading stops at the first character that
// cannot continue the number. A text without a leading number gives 0.
// "1", "01", "1abc", " 1" give 1; "", "abc", "-" give 0; "1.5" gives 1.5.
// A digit is any decimal digit of Unicode, read as its value: the
// full-width "１２" gives 12. The full-width forms of the other characters
// a number is made of (＋ － ． Ｅ ｅ Ｄ ｄ) and the ideographic space (a
// full-width blank) read as their ordinary forms: "－１" gives -1.
// Windows compare this value, unconverted, with the channel ID of a
// notification.
double channelIdValue(const QString& text);

// A value (a channel ID, a press position in twips) as the library takes
// it: the nearest 32-bit signed integer, a value exactly halfway going to
// the even neighbour (1.5 and 2.5 give 2). Outside the 32-bit range there is
// no such integer: nullopt, and the window reports a channel ID instead of
// passing a wrapped one.
std::optional<int32_t> nearestInt32(double value);

}  // namespace sample
