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

// Flushes standard output; false once a write of it has failed. The first
// failure is kept for finish_output.
bool flush_output();

// Takes the reader of standard output for gone (a pipe whose reader
// closed it) although nothing was written since.
void output_closed();

// Standard output for a wait to watch when it is a pipe or a socket: poll
// reports POLLERR (a pipe) or POLLHUP (a socket) on it, unasked, once its
// reader is gone. -1 for anything else, which poll passes over.
int output_watch_descriptor();

// The exit code of a command that ended with status, once standard output
// is flushed: a failed write is reported on standard error with
// kExitFailure; a reader that went away ends the process quietly, as a
// closed pipe ends other programs (kExitClosedOutput).
int finish_output(int status);

// The fields of a sender record, without their trailing blanks.
struct SenderFields {
  std::string_view time, ip, host;
};
SenderFields sender_fields(const SenderRecord& info);

}  // namespace kxcall

#endif
