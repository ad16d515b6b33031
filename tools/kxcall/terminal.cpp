// SPDX-License-Identifier: MIT
#include "terminal.h"

#include "escape.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>

namespace kxcall {
namespace {

// Process-wide so that no message needs the heap: the escaped form of the
// largest body.
std::array<char, kEscapeGrowth * kLocalBodyMax> escaped_buffer;

// Whether the terminal takes UTF-8 (the locale's character set).
bool utf8_terminal = false;

std::string_view trimmed(const char* field, std::size_t width) {
  std::string_view s(field, width);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void choose_terminal_charset() {
  // Received text is printed as text of the user's character set: UTF-8
  // where the locale says so, else plain ASCII with everything else escaped.
  std::setlocale(LC_CTYPE, "");
  utf8_terminal = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void print_escaped(const char* text, std::size_t length) {
  const std::size_t escaped = utf8_terminal ? EscapeForTerminal({text, length}, escaped_buffer)
                                            : EscapeForAsciiTerminal({text, length}, escaped_buffer);
  std::fwrite(escaped_buffer.data(), 1, escaped, stdout);
}

SenderFields sender_fields(const SenderRecord& info) {
  constexpr std::size_t time = KX_RECVINFO_TIME, ip = KX_RECVINFO_IP, host = KX_RECVINFO_HOSTNAME;
  return {trimmed(info.data(), time), trimmed(info.data() + time, ip),
          trimmed(info.data() + time + ip, host)};
}

}  // namespace kxcall
