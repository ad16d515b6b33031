// SPDX-License-Identifier: MIT
// kx: the relay of one channel. Started by the library with the channel's
// settings as its one argument; see docs/relay.md.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kxversion.h"
#include "relay_core.h"
#include "relay_settings.h"

namespace {

constexpr const char* kUsage =
    "usage: kx DISPLAY,SYNC,WINDOW,EVENT,INTERVAL,UPPER_MAIL,RECEIVE_MAIL\n"
    "\n"
    "Relay of one channel: polls the inbox RECEIVE_MAIL every INTERVAL ms,\n"
    "forwards each message to the inbox UPPER_MAIL and notifies the window\n"
    "WINDOW with the channel EVENT. DISPLAY 1 (or KX in the environment)\n"
    "shows the monitor dialog; SYNC 0 waits for an acknowledgement after\n"
    "each message. Started by the library; several arguments are joined by\n"
    "single blanks. Always exits with 0.\n"
    "\n"
    "kx --version shows the version.\n";

// Said on standard error, before the box, when the command line is refused:
// whoever typed "kx" or "kx -h" learns what the program is. The box's own
// text is the program's fixed interface and stays as it is.
constexpr const char* kNotByHand =
    "kx: this program is the relay of one open message channel; the library libkxcall starts it for each "
    "channel that an application opens (KXInit), with the channel's settings as its one argument, and it does "
    "not run on its own (see kx --help, man kx)\n";

// Writes text to standard output; the exit code: 0, or 1 when the write
// failed (said on standard error).
int write_output(const char* text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "kx: cannot write to standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return write_output(kUsage);
  // Only as the whole command line: anything else is the relay's settings.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return write_output("kx " KX_VERSION_STRING "\n");
  // Inbox and window writes go to sockets whose reader may be gone.
  std::signal(SIGPIPE, SIG_IGN);

  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments.push_back(' ');
    arguments.append(argv[i]);
  }
  kxrelay::RelaySettings refused{};
  if (kxrelay::ParseCommandLine(kxrelay::SkipLeadingBlanks(arguments), &refused) != kxrelay::ParseResult::kAccepted) {
    std::fputs(kNotByHand, stderr);
    std::fflush(stderr);
  }
  kxrelay::RunRelay(arguments);
  return 0;
}
