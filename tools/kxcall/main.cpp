// SPDX-License-Identifier: MIT
// kxcall: listen on and send to channels from a terminal or a script. The
// command line is in arguments.h, each subcommand in a file of its own
// (commands.h).
#include "arguments.h"
#include "commands.h"
#include "kxversion.h"
#include "terminal.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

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
    case Command::key_new: return key_new(arguments.key_file, arguments.key_id);
  }
  return kExitFailure;
}

// Ends the process by signal, now that its channel is closed: a shell then
// sees what it sees of any program that the signal ends (a loop around
// kxcall stops on Ctrl-C), and the status is 128 + signal.
[[noreturn]] void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  std::raise(signal);  // still blocked, if it was: delivered on the unblocking
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(kExitBySignal + signal);
}

}  // namespace

int main(int argc, char** argv) {
  choose_terminal_charset();
  const int status = finish_output(run(argc, argv));
  if (status > kExitBySignal && status < kExitBySignal + NSIG) end_by_signal(status - kExitBySignal);
  return status;
}
