// SPDX-License-Identifier: MIT
// kx: the relay of one channel. Started by the library with the channel's
// settings as its one argument; see docs/relay.md.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "kxversion.h"
#include "relay_core.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Only as the whole command line: anything else is the relay's settings.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("kx " KX_VERSION_STRING);
    return 0;
  }
  // Inbox and window writes go to sockets whose reader may be gone.
  std::signal(SIGPIPE, SIG_IGN);

  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments.push_back(' ');
    arguments.append(argv[i]);
  }
  kxrelay::RunRelay(arguments);
  return 0;
}
