// SPDX-License-Identifier: MIT
// Writing texts that came from the network to standard output: escaped for
// the user's character set (see escape.h), one message on one line.
#ifndef KXCALL_TERMINAL_H
#define KXCALL_TERMINAL_H

#include "channel.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace kxcall {

// Takes the character set of the user's locale for the escaping; main calls
// it once before anything is printed.
void choose_terminal_charset();

// Writes bytes that came from the network on one line.
void print_escaped(const char* text, std::size_t length);
inline void print_escaped(std::string_view text) { print_escaped(text.data(), text.size()); }

// The fields of a sender record, without their trailing blanks.
struct SenderFields {
  std::string_view time, ip, host;
};
SenderFields sender_fields(const SenderRecord& info);

}  // namespace kxcall

#endif
