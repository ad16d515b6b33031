// SPDX-License-Identifier: MIT
// Texts from the network, made safe for a terminal: one message stays one
// line, nothing reaches the terminal as a control code, and nothing can
// reorder or hide the text around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kxcall {

// Most bytes one input byte can become (\xHH).
inline constexpr std::size_t kEscapeGrowth = 4;

// True for the characters that a terminal shows as nothing, or that move
// the text around them although they print nothing themselves: Unicode's
// format controls (bidirectional embeddings, overrides and isolates, zero
// width spaces and joiners, the soft hyphen, the byte order mark, tags ...)
// and the line and paragraph separators.
bool IsFormatOrSeparator(uint32_t code_point);

// Writes text into out: valid UTF-8 of printable characters as it is; the
// backslash as \\, newline as \n, tab as \t; the other C0 controls and DEL as
// \xHH; C1 controls (U+0080 to U+009F, which terminals obey as ESC
// sequences) and the characters of IsFormatOrSeparator as \uHHHH (beyond
// U+FFFF \UHHHHHHHH); every byte that is not part of valid UTF-8 (a lone
// 0x9B, the one-byte CSI, among them; overlong forms, surrogates) as \xHH.
// out must hold kEscapeGrowth * text.size() bytes (of a longer text only the
// start that surely fits is written). Returns the length written.
std::size_t EscapeForTerminal(std::span<const char> text, std::span<char> out);

// As EscapeForTerminal, for a terminal whose character set is the current
// locale's (LC_CTYPE) and not UTF-8: a character that is valid in it and
// printable (iswprint, and not one of IsFormatOrSeparator) is written as it
// is; the bytes of every other character, and every byte that is not valid
// in the character set, as \xHH. In the C locale that is everything above
// ASCII; in ISO-8859-1 the bytes 0x80 to 0x9F, its C1 controls.
std::size_t EscapeForLocale(std::span<const char> text, std::span<char> out);

}  // namespace kxcall
