// SPDX-License-Identifier: MIT
#include "escape.h"

#include <array>
#include <cwchar>
#include <cwctype>

namespace kxcall {
namespace {

struct CodeRange {
  uint32_t first, last;
};

// Unicode's classes Cf, Zl and Zp, with the unassigned code points inside
// their blocks of invisible operators and tags, which later versions fill.
constexpr std::array<CodeRange, 19> kFormatAndSeparators = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
}};

// Length of the valid UTF-8 sequence at the start of bytes (2 to 4), or 0.
std::size_t SequenceLength(std::span<const unsigned char> bytes, uint32_t* code_point) {
  const unsigned char lead = bytes[0];
  std::size_t length;
  uint32_t value;
  uint32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0u) != 0x80u) return 0;
    value = value << 6 | (bytes[i] & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

char* Hex(char* out, unsigned value) {
  *out++ = "0123456789abcdef"[value >> 4 & 0xF];
  *out++ = "0123456789abcdef"[value & 0xF];
  return out;
}

char* EscapeByte(char* out, unsigned char c) {
  *out++ = '\\';
  *out++ = 'x';
  return Hex(out, c);
}

// \uHHHH, or \UHHHHHHHH beyond U+FFFF: 6 or 10 characters, for a sequence
// of 2 to 4 bytes.
char* EscapeCodePoint(char* out, uint32_t code_point) {
  *out++ = '\\';
  const bool wide = code_point > 0xFFFF;
  *out++ = wide ? 'U' : 'u';
  for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8) out = Hex(out, code_point >> shift & 0xFF);
  return out;
}

// The ASCII part both escapings share: printable ASCII as it is, the three
// named escapes, the other controls and DEL as \xHH.
char* EscapeAscii(char* out, unsigned char c) {
  if (c >= 0x20 && c < 0x7F && c != '\\') {
    *out++ = static_cast<char>(c);
  } else if (c == '\\' || c == '\n' || c == '\t') {
    *out++ = '\\';
    *out++ = c == '\\' ? '\\' : c == '\n' ? 'n' : 't';
  } else {
    out = EscapeByte(out, c);
  }
  return out;
}

// The part of text that surely fits out in its escaped form.
std::span<const unsigned char> FittingBytes(std::span<const char> text, std::span<char> out) {
  const std::size_t fits = out.size() / kEscapeGrowth;
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size() < fits ? text.size() : fits};
}

}  // namespace

bool IsFormatOrSeparator(uint32_t code_point) {
  for (const CodeRange& range : kFormatAndSeparators) {
    if (code_point < range.first) return false;  // the table is sorted
    if (code_point <= range.last) return true;
  }
  return false;
}

std::size_t EscapeForTerminal(std::span<const char> text, std::span<char> out) {
  const auto bytes = FittingBytes(text, out);
  char* const start = out.data();
  char* p = start;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = bytes[i];
    uint32_t code_point = 0;
    const std::size_t length = c < 0x80 ? 0 : SequenceLength(bytes.subspan(i), &code_point);
    if (c < 0x80) {
      p = EscapeAscii(p, c);
      ++i;
    } else if (length == 0) {  // a byte of no valid sequence
      p = EscapeByte(p, c);
      ++i;
    } else if (code_point <= 0x9F || IsFormatOrSeparator(code_point)) {
      p = EscapeCodePoint(p, code_point);
      i += length;
    } else {
      for (std::size_t k = 0; k < length; ++k) *p++ = static_cast<char>(bytes[i + k]);
      i += length;
    }
  }
  return static_cast<std::size_t>(p - start);
}

std::size_t EscapeForLocale(std::span<const char> text, std::span<char> out) {
  const auto bytes = FittingBytes(text, out);
  char* const start = out.data();
  char* p = start;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      p = EscapeAscii(p, c);
      ++i;
      continue;
    }
    wchar_t wide = 0;
    const std::size_t length =
        std::mbrtowc(&wide, reinterpret_cast<const char*>(bytes.data() + i), bytes.size() - i, &state);
    // glibc's wide characters are Unicode code points in every locale.
    const bool shows = length != 0 && length <= bytes.size() - i && std::iswprint(static_cast<wint_t>(wide)) &&
                       !IsFormatOrSeparator(static_cast<uint32_t>(wide));
    if (shows) {
      for (std::size_t k = 0; k < length; ++k) *p++ = static_cast<char>(bytes[i + k]);
      i += length;
      continue;
    }
    // Invalid, cut short, or not to be shown: its bytes escaped, and the
    // decoding starts afresh after them.
    const std::size_t escaped = length != 0 && length <= bytes.size() - i ? length : 1;
    for (std::size_t k = 0; k < escaped; ++k) p = EscapeByte(p, bytes[i + k]);
    i += escaped;
    state = std::mbstate_t{};
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace kxcall
