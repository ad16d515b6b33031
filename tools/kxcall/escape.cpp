// SPDX-License-Identifier: MIT
#include "escape.h"

#include <cstdint>

namespace kxcall {
namespace {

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

}  // namespace

std::size_t EscapeForTerminal(std::span<const char> text, std::span<char> out) {
  // A buffer too small for the worst case takes only what surely fits.
  const std::size_t fits = out.size() / kEscapeGrowth;
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()),
                                             text.size() < fits ? text.size() : fits);
  char* const start = out.data();
  char* p = start;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\\' || c == '\n' || c == '\t') {
      *p++ = '\\';
      *p++ = c == '\\' ? '\\' : c == '\n' ? 'n' : 't';
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const std::size_t length = c < 0x80 ? 0 : SequenceLength(bytes.subspan(i), &code_point);
    if (length == 0) {  // a C0 control, DEL, or a byte of no valid sequence
      *p++ = '\\';
      *p++ = 'x';
      p = Hex(p, c);
      ++i;
    } else if (code_point <= 0x9F) {  // C1 control: two bytes, six characters
      *p++ = '\\';
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      p = Hex(p, code_point);
      i += length;
    } else {
      for (std::size_t k = 0; k < length; ++k) *p++ = static_cast<char>(bytes[i + k]);
      i += length;
    }
  }
  return static_cast<std::size_t>(p - start);
}

std::size_t EscapeForAsciiTerminal(std::span<const char> text, std::span<char> out) {
  const std::size_t fits = out.size() / kEscapeGrowth;
  const std::size_t count = text.size() < fits ? text.size() : fits;
  char* p = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      *p++ = static_cast<char>(c);
    } else if (c == '\\' || c == '\n' || c == '\t') {
      *p++ = '\\';
      *p++ = c == '\\' ? '\\' : c == '\n' ? 'n' : 't';
    } else {
      *p++ = '\\';
      *p++ = 'x';
      p = Hex(p, c);
    }
  }
  return static_cast<std::size_t>(p - out.data());
}

}  // namespace kxcall
