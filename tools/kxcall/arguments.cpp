// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <strings.h>
#include <unistd.h>

namespace kxcall {
namespace {

// Turns the command line of kxcall into an Arguments value, or prints one reason on standard error
// and reports failure. parse_arguments picks the command first, then lets getopt_long walk the
// rest with that command's option table, and last checks the operands and how they fit with the
// options. Values shared by listen and send go through parse_option, numbers through parse_int,
// and refusals through refuse, whose false result is passed straight up. The host checks at the
// end decide whether a message would come back to this machine, which matters for the choice of
// confirmation channel. getopt_long keeps its state in globals, so two parses must not run at the
// same time.
constexpr const char* kDescription =
    "\n"
    "listen  opens CHANNEL (1-255) on this machine and prints one line per message:\n"
    "        time, sender IP, sender host name, size in bytes, body. Controls, bytes\n"
    "        that are not valid text and characters that reorder or hide text\n"
    "        (bidirectional and other format controls, line and paragraph\n"
    "        separators) are escaped: \\xHH, C1 controls and those characters\n"
    "        \\uHHHH. Outside a UTF-8 locale what is printable text of the locale's\n"
    "        character set shows, every other byte as \\xHH.\n"
    "        With --raw only the bodies' bytes are written, unchanged. Confirms\n"
    "        messages whose sender asked for it. Ends on Ctrl-C, SIGTERM or SIGHUP,\n"
    "        or once the reader of its output is gone, and closes the channel.\n"
    "send    sends TEXT (\"-\" reads the body from standard input; put \"--\" before a\n"
    "        TEXT that begins with \"-\") to CHANNEL on this machine, or on HOST (name\n"
    "        or IPv4 address; \"*\" is every machine of the LAN segment). 1 to 60000\n"
    "        bytes to this machine, 1 to 320 to another (a receiver drops an empty\n"
    "        message). With --confirm, opens CHANNEL2 on this machine (auto: a free\n"
    "        one) and waits up to --timeout seconds (default 10) for the\n"
    "        confirmation; with --wait-all S it collects the confirmations of S\n"
    "        seconds and prints one line per machine, on a confirmation channel\n"
    "        whose relay polls every 1 ms unless --interval says otherwise (one\n"
    "        confirmation per poll: 1000 machines in about a second). Ctrl-C ends any wait at once.\n"
    "hosts   lists the machines of the LAN segment whose mailslot service answers:\n"
    "        host name, address, version. It listens while answers come, at most\n"
    "        --timeout seconds (default 3).\n"
    "key new writes a new LAN key for kxmailslotd --lan-key into FILE (default\n"
    "        /etc/kxcall/lan.key): one line \"kxlan1 ID HEX\", 32 random bytes, key\n"
    "        id --id (1-255, default 1), mode 0600. An existing FILE is never\n"
    "        written over.\n"
    "\n"
    "  -i, --interval MS  poll interval of the channel's relay (default 100)\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n"
    "\n"
    "exit codes: 0 sent, confirmed, or listener ended by SIGTERM or SIGHUP;\n"
    "            1 system failure, standard input could not be read (nothing is\n"
    "              sent), or standard output could not be written;\n"
    "            2 bad arguments; 3 channel cannot be opened; 4 send failed;\n"
    "            5 no confirmation in time (or SIGTERM or SIGHUP while waiting);\n"
    "            130 Ctrl-C; 141 the reader of standard output went away\n";

// Returns false in all cases, so a caller can report and fail in one statement. `format` takes up
// to two %s; a message without a word to show still ends in %s and is given "".
bool refuse(const char* format, const char* word, const char* more = "") {
  std::fputs("kxcall: ", stderr);
  std::fprintf(stderr, format, word, more);
  std::fputs("\nTry 'kxcall --help'.\n", stderr);
  return false;
}

// Accepts a decimal number only when it fills the whole text: "12x" stops early, while "", " 5"
// and "+5" do not start with a digit or minus. Overflow is an error too, and `out` is written only
// on success, so a refused value leaves the earlier one in place.
bool parse_int(std::string_view text, int32_t low, int32_t high, int32_t* out) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return false;
  *out = value;
  return true;
}

// The last field is the letter getopt_long returns, so "--interval 50" and "-i 50" reach the same
// case. A new short form also needs its letter in the short option string in parse_arguments. The
// all-zero entry ends the table for getopt_long and for the search by name there.
constexpr option kListenOptions[] = {{"interval", required_argument, nullptr, 'i'},
                                     {"raw", no_argument, nullptr, 'r'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {"version", no_argument, nullptr, 'V'},
                                     {nullptr, 0, nullptr, 0}};
constexpr option kHostsOptions[] = {{"timeout", required_argument, nullptr, 't'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
// --id has no short form: 'k' is only the value returned for it and is absent from the short
// option string.
constexpr option kKeyOptions[] = {{"id", required_argument, nullptr, 'k'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};
constexpr option kSendOptions[] = {{"interval", required_argument, nullptr, 'i'},
                                   {"host", required_argument, nullptr, 'H'},
                                   {"confirm", required_argument, nullptr, 'c'},
                                   {"timeout", required_argument, nullptr, 't'},
                                   {"wait-all", required_argument, nullptr, 'w'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};

// The option as it was written, for messages: the long word (without any
// "=value"), or "-x" for a short one.
void option_word(const char* written, int short_option, char (&out)[64]) {
  std::string_view word = written ? written : "";
  if (word.starts_with("--")) {
    word = word.substr(0, word.find('='));
    // Cutting at '=' turns "--raw=1" into "--raw". The view has no zero at the cut, so its length
    // is passed along; at most 60 characters fit the 64-byte buffer with room to spare.
    std::snprintf(out, sizeof out, "%.*s", static_cast<int>(word.size() < 60 ? word.size() : 60),
                  word.data());
  } else if (short_option > ' ' && short_option < 0x7F) {
    std::snprintf(out, sizeof out, "-%c", short_option);
  } else {
    std::snprintf(out, sizeof out, "%.60s", written ? written : "?");
  }
}

// Handles the options of listen and send; the tables above decide which letters each command can
// bring here. A value out of range is refused with its own message.
bool parse_option(int option, const char* value, Arguments* out) {
  switch (option) {
    case 'i':
      if (!parse_int(value, 1, 3600000, &out->interval))
        return refuse("--interval: '%s' is not a number of milliseconds from 1 to 3600000", value);
      // Noted apart from the number, so that an interval given by the user can be told from the
      // default even when both are equal.
      out->interval_given = true;
      return true;
    case 'r': out->raw = true; return true;
    case 'H':
      if (!*value || std::strlen(value) > 107)
        return refuse("--host: '%s' is not a host name or IPv4 address of 1 to 107 characters", value);
      out->host = value;
      return true;
    case 'c':
      // "auto" must be tried before the number, since parse_int would refuse it.
      if (std::strcmp(value, "auto") == 0) {
        out->confirm = kConfirmAuto;
        return true;
      }
      if (!parse_int(value, 1, 255, &out->confirm))
        return refuse("--confirm: '%s' is neither a channel from 1 to 255 nor auto", value);
      return true;
    case 't': {
      int32_t seconds = 0;
      if (!parse_int(value, 1, 86400, &seconds))
        return refuse("--timeout: '%s' is not a number of seconds from 1 to 86400", value);
      out->timeout_seconds = seconds;
      return true;
    }
    case 'w': {
      int32_t seconds = 0;
      if (!parse_int(value, 1, 86400, &seconds))
        return refuse("--wait-all: '%s' is not a number of seconds from 1 to 86400", value);
      // Shares its field with --timeout, so the later of the two sets the seconds while `wait_all`
      // stays on: "--wait-all 5 --timeout 20" collects for 20 seconds.
      out->timeout_seconds = seconds;
      out->wait_all = true;
      return true;
    }
    default: return false;
  }
}

}  // namespace

void print_usage() {
  bool first = true;
  // Each round prints one line and cuts it off with its newline. The last line of kSynopsis must
  // end in a newline too: without one, find gives npos, `end + 1` wraps to 0 and the loop never
  // ends.
  for (std::string_view lines = kSynopsis; !lines.empty();) {
    const std::size_t end = lines.find('\n');
    std::printf("%s%.*s\n", first ? "usage: " : "       ", static_cast<int>(end), lines.data());
    lines.remove_prefix(end + 1);
    first = false;
  }
  std::fputs(kDescription, stdout);
}

bool names_this_machine(const char* host) {
  if (strcasecmp(host, "localhost") == 0 || std::strcmp(host, ".") == 0) return true;
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  // gethostname need not terminate a name it cuts short; the last byte is kept out of its reach
  // and stays zero.
  char own[256] = "";
  return gethostname(own, sizeof own - 1) == 0 && strcasecmp(host, own) == 0;
}

bool reaches_this_machine(const char* host) {
  // No host given means this machine, and "*" includes it. The null test must come first, as the
  // comparisons read the text.
  return !host || std::strcmp(host, "*") == 0 || names_this_machine(host);
}

bool parse_arguments(int argc, char** argv, Arguments* out) {
  *out = Arguments{};
  // The format needs its %s although nothing is to be shown, because refuse always passes a word.
  if (argc < 2) return refuse("missing command (listen or send)%s", "");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    out->command = Command::help;
    return true;
  }
  if (command == "--version" || command == "-V") {
    out->command = Command::version;
    return true;
  }
  if (command != "listen" && command != "send" && command != "hosts" && command != "key")
    return refuse("unknown command '%s' (listen, send, hosts or key)", argv[1]);
  const bool listen = command == "listen";
  const bool hosts = command == "hosts";
  const bool key = command == "key";
  if (key && (argc < 3 || std::strcmp(argv[2], "new") != 0))
    return refuse("key: '%s' is not a key command (new)", argc < 3 ? "" : argv[2]);
  // The four names were checked above, so what is left over here can only be send.
  out->command = listen ? Command::listen : hosts ? Command::hosts : key ? Command::key_new : Command::send;
  // Set before the options are read, so that --timeout can still replace it.
  if (hosts) out->timeout_seconds = kDefaultHostsTimeoutSeconds;

  // getopt_long sees the command as its program name ("key new": "new"); options
  // and operands may come in any order, "--" ends the options.
  const int count = argc - (key ? 2 : 1);
  // For "kxcall key new FILE" this points at "new", with a count of 2; for "kxcall send 5 hi" it
  // points at "send", with a count of 3.
  char** words = argv + (key ? 2 : 1);
  // getopt_long keeps its place in this global, so a further parse in the same process has to
  // start over at 1.
  optind = 1;
  // Silences getopt_long's own messages; refuse prints them in the program's form.
  opterr = 0;
  // The leading ':' makes a missing value come back as ':' rather than '?', which is how the two
  // messages below are told apart.
  const char* short_options = listen ? ":i:rhV" : hosts ? ":t:hV" : key ? ":hV" : ":i:H:c:t:w:hV";
  const option* long_options = listen ? kListenOptions : hosts ? kHostsOptions : key ? kKeyOptions : kSendOptions;
  for (;;) {
    const int found = getopt_long(count, words, short_options, long_options, nullptr);
    if (found == -1) break;
    char word[64];
    if (found == '?') {
      option_word(words[optind - 1], optopt, word);
      // "--raw=1": getopt_long refuses a value for an option without one.
      const bool with_value = std::strchr(words[optind - 1], '=') != nullptr;
      for (const option* known = long_options; with_value && known->name; ++known) {
        // Skipping two characters drops the "--" of the long word, as the table holds bare names.
        // Only an option that takes no value may match here.
        if (std::strcmp(word + 2, known->name) == 0 && known->has_arg == no_argument)
          return refuse("option '%s' takes no value%s", word, "");
      }
      return refuse("unknown option '%s' for %s", word, argv[1]);
    }
    if (found == ':') {
      option_word(words[optind - 1], optopt, word);
      return refuse("option '%s' needs a value%s", word, "");
    }
    // Help and version win as soon as they are met: what follows them is not examined, and no
    // operands are needed, so "send --help" works. A bad option before them is still refused
    // first.
    if (found == 'h') {
      out->command = Command::help;
      return true;
    }
    if (found == 'V') {
      out->command = Command::version;
      return true;
    }
    // Must come before parse_option, whose limit for the same letter is 86400: "hosts --timeout
    // 61" is refused, while "send --timeout 61" is accepted.
    if (hosts && found == 't') {
      int32_t seconds = 0;
      if (!parse_int(optarg, 1, 60, &seconds))
        return refuse("--timeout: '%s' is not a number of seconds from 1 to 60", optarg);
      out->timeout_seconds = seconds;
      continue;
    }
    if (key && found == 'k') {
      if (!parse_int(optarg, 1, 255, &out->key_id))
        return refuse("--id: '%s' is not a key id from 1 to 255", optarg);
      continue;
    }
    if (!parse_option(found, optarg, out)) return false;
  }

  // getopt_long moves the operands behind the options, so at the end of the loop they are the
  // words from `optind` on.
  const int operands = count - optind;
  if (hosts) {
    if (operands > 0) return refuse("unexpected argument '%s'", words[optind]);
    return true;
  }
  if (key) {
    if (operands > 1) return refuse("unexpected argument '%s'", words[optind + 1]);
    // Without an operand the file name stays the one that Arguments{} set. The check below also
    // catches an operand given as "".
    if (operands == 1) out->key_file = words[optind];
    if (!*out->key_file) return refuse("FILE: the name is empty%s", "");
    return true;
  }
  // TEXT must be a single word of the shell: "send 5 hello world" has three operands, and "world",
  // the one at `optind + 2`, is named as unexpected.
  const int wanted = listen ? 1 : 2;
  if (operands < wanted)
    return refuse("%s", listen ? "missing CHANNEL" : "missing CHANNEL or TEXT");
  if (operands > wanted) return refuse("unexpected argument '%s'", words[optind + wanted]);
  if (!parse_int(words[optind], 1, 255, &out->channel))
    return refuse("CHANNEL: '%s' is not a channel from 1 to 255", words[optind]);
  if (!listen) {
    out->text = words[optind + 1];
    // Only TEXT on the command line is checked here; "-" passes as text, and a body from standard
    // input has not been read yet.
    if (!*out->text) return refuse("the message is empty: %s%s", kEmptyBodyReason);
    // Confirming to the very channel the message goes to would take the
    // message itself for its confirmation.
    if (out->wait_all && out->confirm == kNoConfirm)
      return refuse("--wait-all waits for confirmations: it needs --confirm%s", "");
    // Compared as numbers, so "5" and "05" are the same channel. The same number is allowed when
    // the message goes only to another host: "send 5 hi --host other --confirm 5" passes if
    // "other" is not this machine's name.
    if (out->confirm == out->channel && reaches_this_machine(out->host))
      return refuse("--confirm %s: the confirmation channel must not be the channel sent to%s",
                    words[optind], "");
  }
  return true;
}

}  // namespace kxcall
