// SPDX-License-Identifier: MIT
// kxcall: listen on and send to channels from a terminal or a script. The
// command line is in arguments.h, each subcommand in a file of its own
// (commands.h).
#include "arguments.h"
#include "commands.h"
#include "kxversion.h"
#include "terminal.h"

#include <cstdio>

namespace {

using namespace kxcall;

int run(int argc, char** argv) {
  Arguments arguments;
  if (!parse_arguments(argc, argv, &arguments)) return kExitUsage;
  switch (arguments.command) {
    case Command::help: print_usage(); return kExitOk;
    case Command::version: std::puts("kxcall " KX_VERSION_STRING); return kExitOk;
    case Command::listen: return listen(arguments.channel, arguments.interval, arguments.raw);
    case Command::send: return send(arguments);
    case Command::hosts: return hosts(arguments.timeout_seconds);
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  choose_terminal_charset();
  return run(argc, argv);
}
