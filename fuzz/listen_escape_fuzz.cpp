// SPDX-License-Identifier: MIT
// What kxcall listen prints of a received text: any bytes. For a UTF-8
// terminal the output must hold no C0 control, no DEL, no C1 control, no
// format control or separator and nothing but valid UTF-8; for a terminal of
// the C locale nothing but printable ASCII. Reading the escapes back must
// give the input again.
#include <string>
#include <vector>

#include "escape.h"
#include "fuzz_support.h"

namespace {

constexpr const char* kTarget = "listen_escape_fuzz";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | code >> 6));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | code >> 12));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | code >> 18));
    out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
  }
  out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

// Reads the escapes back; false when the output holds one that escaping
// never writes.
bool Unescape(const char* text, std::size_t length, std::string* out) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i >= length) return false;
    const char kind = text[i];
    if (kind == '\\' || kind == 'n' || kind == 't') {
      out->push_back(kind == '\\' ? '\\' : kind == 'n' ? '\n' : '\t');
    } else if (kind == 'x' && i + 2 < length && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out->push_back(static_cast<char>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2])));
      i += 2;
    } else if ((kind == 'u' || kind == 'U') && i + (kind == 'u' ? 4 : 8) < length) {
      const std::size_t digits = kind == 'u' ? 4 : 8;
      uint32_t code = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const int digit = HexDigit(text[i + k]);
        if (digit < 0) return false;
        code = code << 4 | static_cast<uint32_t>(digit);
      }
      // Only controls, format characters and separators are written so, and
      // the long form only beyond U+FFFF.
      if (!(code <= 0x9F || kxcall::IsFormatOrSeparator(code)) || (code > 0xFFFF) != (kind == 'U')) return false;
      AppendUtf8(code, out);
      i += digits;    } else {
      return false;
    }
  }
  return true;
}

// True when text is valid UTF-8 with no control character of any kind.
bool SafeForTerminal(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > length) return false;
    uint32_t value = c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (bytes[i + k] & 0x3Fu);
    }
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    if (value <= 0x9F || kxcall::IsFormatOrSeparator(value)) return false;  // C1, format, separator
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const char> text(reinterpret_cast<const char*>(data), size);
  std::vector<char> out(kxcall::kEscapeGrowth * size);
  const std::size_t length = kxcall::EscapeForTerminal(text, out);
  if (length > out.size()) kxfuzz::fail(kTarget, "the escaped text overran its buffer");
  if (!SafeForTerminal(out.data(), length)) kxfuzz::fail(kTarget, "the output holds a control code or invalid text");
  std::string back;
  if (!Unescape(out.data(), length, &back)) kxfuzz::fail(kTarget, "the output holds an escape that is not one");
  if (back.size() != size || back.compare(0, size, text.data(), size) != 0) {
    kxfuzz::fail(kTarget, "reading the escapes back does not give the input");
  }

  // Fuzzing runs in the C locale: everything above ASCII is escaped.
  const std::size_t ascii = kxcall::EscapeForLocale(text, out);
  if (ascii > out.size()) kxfuzz::fail(kTarget, "the ASCII escaped text overran its buffer");
  for (std::size_t i = 0; i < ascii; ++i) {
    if (out[i] < 0x20 || out[i] > 0x7E) kxfuzz::fail(kTarget, "the ASCII output holds a byte that is not printable ASCII");
  }
  back.clear();
  if (!Unescape(out.data(), ascii, &back) || back.size() != size || back.compare(0, size, text.data(), size) != 0) {
    kxfuzz::fail(kTarget, "reading the ASCII escapes back does not give the input");
  }
  return 0;
}
