// SPDX-License-Identifier: MIT
// Texts from the network, made safe for a terminal: one message stays one
// line, and nothing reaches the terminal as a control code.
#pragma once

#include <cstddef>
#include <span>

namespace kxcall {

// Most bytes one input byte can become (\xHH).
inline constexpr std::size_t kEscapeGrowth = 4;

// Writes text into out: valid UTF-8 of printable characters as it is; the
// backslash as \\, newline as \n, tab as \t; the other C0 controls and DEL as
// \xHH; C1 controls (U+0080 to U+009F, which terminals obey as ESC
// sequences) as \u00HH; every byte that is not part of valid UTF-8 (a lone
// 0x9B, the one-byte CSI, among them; overlong forms, surrogates) as \xHH.
// out must hold kEscapeGrowth * text.size() bytes (of a longer text only the
// start that surely fits is written). Returns the length written.
std::size_t EscapeForTerminal(std::span<const char> text, std::span<char> out);

// As EscapeForTerminal, for a terminal whose character set is not UTF-8 (the
// C locale, an 8-bit set): every byte from 0x80 up becomes \xHH as well, since
// there 0x80 to 0x9F are controls (0x9B the one-byte CSI, also as the second
// byte of UTF-8 text such as U+011B) and printable ASCII is all that surely
// shows as it was sent.
std::size_t EscapeForAsciiTerminal(std::span<const char> text, std::span<char> out);

}  // namespace kxcall
