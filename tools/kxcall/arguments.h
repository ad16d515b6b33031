// SPDX-License-Identifier: MIT
// The command line of kxcall: its usage text and what it asks for.
#ifndef KXCALL_ARGUMENTS_H
#define KXCALL_ARGUMENTS_H

#include <csignal>
#include <cstdint>

namespace kxcall {

// Exit codes, also listed in --help.
enum ExitCode : int {
  kExitOk = 0,            // sent, confirmed, or the listener ended by SIGTERM or SIGHUP
  kExitFailure = 1,       // the system failed (no window could be made, no output written ...)
  kExitUsage = 2,         // refused arguments
  kExitChannelBusy = 3,   // the channel could not be opened
  kExitSendFailed = 4,    // the message could not be handed over
  kExitNoConfirmation = 5, // sent, but no confirmation came in time
  // 128 + a signal: the process ends by that signal once it has closed its
  // channel, as programs that the signal ends do (main does so).
  kExitBySignal = 128,
  kExitInterrupted = kExitBySignal + SIGINT,      // Ctrl-C: 130
  kExitClosedOutput = kExitBySignal + SIGPIPE,    // the reader went away: 141
};

inline constexpr int32_t kDefaultInterval = 100;
inline constexpr int kDefaultTimeoutSeconds = 10;
// hosts: the bound on its wait for answers. It stops as soon as the answers
// stop; this is what 250 machines that all ask at once take.
inline constexpr int kDefaultHostsTimeoutSeconds = 3;
// Why an empty message is refused: the receiver would never deliver it.
inline constexpr const char* kEmptyBodyReason = "a receiver drops a message without a body";

// --confirm auto: the client picks a free confirmation channel.
inline constexpr int32_t kConfirmAuto = 0;
inline constexpr int32_t kNoConfirm = -1;

// The synopsis, one command per line: the first lines of --help, and what the
// README shows (a test holds the two together).
inline constexpr const char* kSynopsis =
    "kxcall listen [-i|--interval MS] [-r|--raw] CHANNEL\n"
    "kxcall send [-H|--host HOST] [-c|--confirm CHANNEL2|auto] [-t|--timeout S | -w|--wait-all S] [-i|--interval MS] [--] CHANNEL TEXT\n"
    "kxcall hosts [-t|--timeout S]\n"
    "kxcall key new [--id ID] [FILE]\n"
    "kxcall --help | --version\n";

enum class Command { listen, send, hosts, key_new, help, version };

// key new: where the key goes without FILE, the file the installed service
// reads.
inline constexpr const char* kDefaultKeyFile = "/etc/kxcall/lan.key";

// The relay interval of the confirmation channel that --wait-all opens,
// unless --interval says otherwise: its relay forwards one confirmation per
// tick, so that 100 machines' confirmations take 0.5 s, not 10.
inline constexpr int32_t kWaitAllInterval = 1;

struct Arguments {
  Command command = Command::help;
  int32_t channel = 0;
  int32_t interval = kDefaultInterval;
  bool interval_given = false;    // --interval on the command line
  bool raw = false;
  const char* host = nullptr;     // send: nullptr for this machine
  int32_t confirm = kNoConfirm;   // send: a channel, kConfirmAuto or kNoConfirm
  int timeout_seconds = kDefaultTimeoutSeconds;  // send --confirm; hosts: kDefaultHostsTimeoutSeconds
  bool wait_all = false;          // send: collect every confirmation until the time is up
  const char* text = nullptr;     // send: the body, "-" for standard input
  const char* key_file = kDefaultKeyFile;  // key new
  int32_t key_id = 1;             // key new: 1 to 255
};

// Parses the command line into *out. On refused arguments it prints why
// (naming the word it refused) on standard error and returns false.
bool parse_arguments(int argc, char** argv, Arguments* out);

// Prints --help on standard output.
void print_usage();

// True when host names this machine (its own name, localhost, a loopback
// address), where channel and confirmation channel are one channel space.
bool names_this_machine(const char* host);

// True when a message to host (nullptr: this machine; "*": every machine of
// the LAN segment, this one included) can arrive on this machine.
bool reaches_this_machine(const char* host);

}  // namespace kxcall

#endif
