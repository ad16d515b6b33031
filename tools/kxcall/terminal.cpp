// SPDX-License-Identifier: MIT
#include "terminal.h"

#include "escape.h"

#include "arguments.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The error of the first failed write of standard output; 0 while none failed.
int output_error = 0;

}  // namespace

bool flush_output() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return output_error == 0;
  if (output_error == 0) output_error = errno != 0 ? errno : EIO;
  return false;
}

void output_closed() {
  if (output_error == 0) output_error = EPIPE;
}

int output_watch_descriptor() {
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0) return -1;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ? STDOUT_FILENO : -1;
}

int finish_output(int status) {
  if (flush_output() || status == kExitInterrupted) return status;
  if (output_error == EPIPE) return kExitClosedOutput;
  std::fprintf(stderr, "kxcall: cannot write to standard output: %s\n", std::strerror(output_error));
  return kExitFailure;
}

void choose_terminal_charset() {
  // Received text is printed as text of the user's character set: UTF-8
  // where the locale says so, else what is valid and printable in the
  // locale's own character set.
  std::setlocale(LC_CTYPE, "");
  utf8_terminal = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void print_escaped(const char* text, std::size_t length) {
  const std::size_t escaped = utf8_terminal ? EscapeForTerminal({text, length}, escaped_buffer)
                                            : EscapeForLocale({text, length}, escaped_buffer);
  std::fwrite(escaped_buffer.data(), 1, escaped, stdout);
}

SenderFields sender_fields(const SenderRecord& info) {
  constexpr std::size_t time = KX_RECVINFO_TIME, ip = KX_RECVINFO_IP, host = KX_RECVINFO_HOSTNAME;
  return {trimmed(info.data(), time), trimmed(info.data() + time, ip),
          trimmed(info.data() + time + ip, host)};
}

}  // namespace kxcall
