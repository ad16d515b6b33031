// SPDX-License-Identifier: MIT
#include "channel_id.h"

#include <QList>
#include <QString>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace sample {
namespace {

// A full-width form (what a Japanese input method types: ＋ － ． Ｅ, the
// ideographic space) reads as the character it is the wide form of.
char32_t Narrow(char32_t c) {
  if (QChar::decompositionTag(c) != QChar::Wide) return c;
  const QList<uint> narrow = QChar::decomposition(c).toUcs4();
  return narrow.size() == 1 ? narrow.front() : c;
}

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n'; }

// Any decimal digit of Unicode (category Nd) counts as its value: the
// full-width １２ that an input method types reads as 12, like 12.
bool IsDigit(char32_t c) { return QChar::isDigit(c); }
char AsciiDigit(char32_t c) { return static_cast<char>('0' + QChar::digitValue(c)); }

// Takes the number at the start of text (blanks dropped) into an ASCII
// form that from_chars reads, and the decimal magnitude of the number (the
// position of its first significant digit), which tells an overflow from an
// underflow when the value does not fit a double.
struct Scanned {
  std::string number;
  int whole_digits = 0;       // digits before the point, leading zeros not counted
  int fraction_zeros = 0;     // zeros after the point before a significant digit
  bool fraction_significant = false;
  int exponent_sign = 1;
  long exponent = 0;          // clamped: only its order matters

  long magnitude() const {
    const long mantissa = whole_digits > 0 ? whole_digits : -fraction_zeros;
    return mantissa + exponent_sign * exponent;
  }
};

Scanned Scan(const QString& text) {
  Scanned out;
  enum class At { sign, whole, fraction, exponent_sign, exponent } at = At::sign;
  bool any_digit = false;
  std::size_t before_exponent = 0;
  // By code point: digits beyond the first plane come as surrogate pairs.
  for (const char32_t wide : text.toUcs4()) {
    const char32_t c = Narrow(wide);
    if (IsBlank(c)) continue;
    const char ascii = IsDigit(c) ? AsciiDigit(c) : '\0';
    if (at == At::sign && (c == U'+' || c == U'-')) {
      if (c == U'-') out.number += '-';
      at = At::whole;
    } else if ((at == At::sign || at == At::whole) && IsDigit(c)) {
      at = At::whole;
      any_digit = true;
      if (ascii != '0' || out.whole_digits > 0) ++out.whole_digits;
      out.number += ascii;
    } else if ((at == At::sign || at == At::whole) && c == U'.') {
      at = At::fraction;
      out.number += '.';
    } else if (at == At::fraction && IsDigit(c)) {
      any_digit = true;
      if (ascii != '0') out.fraction_significant = true;
      if (!out.fraction_significant) ++out.fraction_zeros;
      out.number += ascii;
    } else if ((at == At::whole || at == At::fraction) && any_digit &&
               (c == U'e' || c == U'E' || c == U'd' || c == U'D')) {
      before_exponent = out.number.size();
      at = At::exponent_sign;
      out.number += 'e';
    } else if (at == At::exponent_sign && (c == U'+' || c == U'-')) {
      if (c == U'-') {
        out.exponent_sign = -1;
        out.number += '-';
      }
      at = At::exponent;
    } else if ((at == At::exponent_sign || at == At::exponent) && IsDigit(c)) {
      at = At::exponent;
      if (out.exponent < 100000) out.exponent = out.exponent * 10 + (ascii - '0');
      out.number += ascii;
    } else {
      break;
    }
  }
  // An exponent mark without digits is not part of the number ("1e" is 1).
  const auto ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (before_exponent > 0 && !ascii_digit(out.number.back())) out.number.resize(before_exponent);
  if (!any_digit) out.number.clear();
  return out;
}

}  // namespace

double channelIdValue(const QString& text) {
  const Scanned scanned = Scan(text);
  if (scanned.number.empty()) return 0.0;
  double value = 0.0;
  const char* first = scanned.number.data();
  const char* last = first + scanned.number.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) {
    // Too large or too small for a double: which one the digits tell.
    const bool negative = scanned.number.front() == '-';
    const bool huge = scanned.magnitude() > 0;
    if (!huge) return negative ? -0.0 : 0.0;
    const double infinity = std::numeric_limits<double>::infinity();
    return negative ? -infinity : infinity;
  }
  return error == std::errc() ? value : 0.0;
}

std::optional<int32_t> nearestInt32(double value) {
  const double nearest = std::nearbyint(value);  // the default mode rounds halves to even
  if (!(nearest >= std::numeric_limits<int32_t>::min() &&
        nearest <= std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int32_t>(nearest);
}

}  // namespace sample
