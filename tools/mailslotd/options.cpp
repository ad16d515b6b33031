// SPDX-License-Identifier: MIT
#include "options.h"

#include "platform.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string_view>

namespace mailslotd {
namespace {

// Turns the command line into an Options value and refuses what it cannot use. parse_options
// resets the result to its defaults, then walks the words with getopt_long; port and size texts go
// through parse_port and parse_size, which return no value on bad input. Each refusal goes through
// refuse, which prints the reason on standard error and hands back false, so *out may be partly
// filled by then. The help and version options only set the action and end the parse.
constexpr const char* kUsage =
    "Usage: kxmailslotd [--port PORT] [--bind ADDRESS] [--receive-buffer BYTES]\n"
    "                   [--send-buffer BYTES] [--lan-key FILE | --lan-key-optional FILE]\n"
    "                   [--transition] [--submit-socket PATH]\n"
    "Delivers mailslot datagrams from other machines into this machine's inboxes.\n"
    "\n"
    "      --port PORT     UDP port (default: KX_MAILSLOT_PORT, else 45054)\n"
    "      --bind ADDRESS  IPv4 address to listen on (default 0.0.0.0)\n"
    "      --receive-buffer BYTES\n"
    "                      room for datagrams that arrive faster than they are\n"
    "                      delivered: default 4M, as far as the system allows\n"
    "                      (net.core.rmem_max, unless the service has\n"
    "                      CAP_NET_ADMIN); 0 keeps the system's default; K and M\n"
    "                      count KiB and MiB. The size is logged at start.\n"
    "      --send-buffer BYTES\n"
    "                      room for answers to machines not yet known on the\n"
    "                      segment: default 1M, as far as net.core.wmem_max\n"
    "                      allows (unless CAP_NET_ADMIN); 0 keeps the default\n"
    "      --lan-key FILE  a keyed LAN: take only datagrams tagged with a key of\n"
    "                      FILE, and tag this machine's sends (see kxmailslotd(8))\n"
    "      --lan-key-optional FILE\n"
    "                      as --lan-key, unkeyed when FILE is missing or empty\n"
    "      --transition    keyed, and also take untagged datagrams, unverified\n"
    "      --submit-socket PATH\n"
    "                      where local sends come in when keyed (default:\n"
    "                      KX_MAILSLOTD_SOCKET, else /run/kxmailslotd/submit)\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "\n"
    "Prints \"ready\" on standard output once it listens (and tells systemd through\n"
    "NOTIFY_SOCKET); logs on standard error.\n"
    "Ends with exit code 0 on SIGTERM or SIGINT, 1 when it cannot listen,\n"
    "2 on bad arguments.\n";

// Values of the options without a short form.
enum : int { kPortOption = 256, kBindOption, kReceiveBufferOption, kSendBufferOption, kLanKeyOption,
             // Counting from 256 keeps these codes clear of the character codes that share the
             // switch in parse_options, such as 'h', 'V' and ':'.
             kLanKeyOptionalOption, kTransitionOption, kSubmitSocketOption };

// The largest receive buffer one may ask for.
constexpr long long kReceiveBufferMax = 1024LL * 1024 * 1024;

// The null flag pointers make getopt_long return the last field as its result. The all-null entry
// ends the table, both for getopt_long and for the name search in parse_options.
constexpr option kOptions[] = {{"port", required_argument, nullptr, kPortOption},
                               {"bind", required_argument, nullptr, kBindOption},
                               {"receive-buffer", required_argument, nullptr, kReceiveBufferOption},
                               {"send-buffer", required_argument, nullptr, kSendBufferOption},
                               {"lan-key", required_argument, nullptr, kLanKeyOption},
                               {"lan-key-optional", required_argument, nullptr, kLanKeyOptionalOption},
                               {"transition", no_argument, nullptr, kTransitionOption},
                               {"submit-socket", required_argument, nullptr, kSubmitSocketOption},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'V'},
                               {nullptr, 0, nullptr, 0}};

// Every format must take a "%.*s" for word and then a "%s" for value; messages without a value
// still end in "%s" to use up the default. The word goes in as length and pointer because a
// string_view need not end in a null byte.
bool refuse(const char* format, std::string_view word, const char* value = "") {
  std::fputs("kxmailslotd: ", stderr);
  std::fprintf(stderr, format, static_cast<int>(word.size()), word.data(), value);
  std::fputs("\nTry 'kxmailslotd --help'.\n", stderr);
  return false;
}

// The option as it was written, for messages: the long word without any
// "=value", or "-x" for a short one.
std::string_view option_word(const char* written, int short_option, char (&scratch)[3]) {
  std::string_view word = written ? written : "";
  // "--port=70000" gives "--port"; without a '=', find returns npos and substr keeps the whole
  // word.
  if (word.starts_with("--")) return word.substr(0, word.find('='));
  // Only printable ASCII counts as a short option, so the long options' codes from 256 up fall
  // through to the word as written.
  if (short_option > ' ' && short_option < 0x7F) {
    scratch[0] = '-';
    scratch[1] = static_cast<char>(short_option);
    scratch[2] = '\0';
    // The view points into the caller's array, which therefore has to outlive it.
    return {scratch, 2};
  }
  return word;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end test refuses trailing text such as "80x", and from_chars itself takes no leading space
  // or sign. "70000" fits an unsigned and is caught by the range test, before the cast could cut
  // it short.
  if (error != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Bytes, or KiB or MiB with a K or M suffix.
std::optional<int> parse_size(std::string_view text) {
  long long scale = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
    scale = text.back() == 'K' ? 1024 : 1024 * 1024;
    text.remove_suffix(1);
  }
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The limit is divided rather than the value multiplied, so nothing can overflow: with M the
  // limit is 1024, so "1024M" passes as 1073741824, which still fits an int, and "1025M" is
  // refused. A lone "K" has lost its only character by now and counts as empty.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0 ||
      value > kReceiveBufferMax / scale)
    return std::nullopt;
  return static_cast<int>(value * scale);
}

}  // namespace

void print_usage() { std::fputs(kUsage, stdout); }

bool parse_options(int argc, char** argv, Options* out) {
  *out = Options{};
  // Set before the loop, so that a --port on the command line overrides it.
  out->port = plat::mailslot_network_port();
  // getopt_long keeps its position in this global; setting it back lets a later call start from
  // the first argument again.
  optind = 1;
  // Keeps getopt_long from printing messages of its own; refuse words them instead.
  opterr = 0;
  for (;;) {
    // The leading ':' in the short options makes a missing value come back as ':' and not as the
    // '?' of an unknown option.
    const int found = getopt_long(argc, argv, ":hV", kOptions, nullptr);
    if (found == -1) break;
    char scratch[3];
    const char* written = argv[optind - 1];
    switch (found) {
      // Returns at once, so words after it are not looked at, while a bad option before it has
      // already been refused.
      case 'h': out->action = Options::Action::help; return true;
      case 'V': out->action = Options::Action::version; return true;
      case kPortOption: {
        const auto port = parse_port(optarg);
        if (!port) return refuse("%.*s: '%s' is not a port number from 1 to 65535", "--port", optarg);
        out->port = *port;
        break;
      }
      case kBindOption: {
        in_addr address{};
        if (inet_pton(AF_INET, optarg, &address) != 1)
          return refuse("%.*s: '%s' is not an IPv4 address", "--bind", optarg);
        // inet_pton leaves the address in network byte order, the same order as the field's
        // default from htonl.
        out->bind_address = address.s_addr;
        break;
      }
      case kReceiveBufferOption: {
        const auto size = parse_size(optarg);
        if (!size) return refuse("%.*s: '%s' is not a size from 0 to 1G bytes (K and M count KiB and MiB)",
                                 "--receive-buffer", optarg);
        out->receive_buffer = *size;
        break;
      }
      case kSendBufferOption: {
        const auto size = parse_size(optarg);
        if (!size) return refuse("%.*s: '%s' is not a size from 0 to 1G bytes (K and M count KiB and MiB)",
                                 "--send-buffer", optarg);
        out->send_buffer = *size;
        break;
      }
      case kLanKeyOption:
      case kLanKeyOptionalOption:
        // Both key options fill the same field, so a second one is refused whichever form it
        // takes.
        if (out->lan_key) return refuse("%.*s: only one LAN key file%s", "--lan-key");
        // Only the pointer is kept, not a copy: the argv strings must live as long as the Options.
        // The same goes for submit_socket.
        out->lan_key = optarg;
        out->lan_key_optional = found == kLanKeyOptionalOption;
        break;
      case kTransitionOption: out->transition = true; break;
      case kSubmitSocketOption: out->submit_socket = optarg; break;
      case ':': return refuse("option '%.*s' needs a value%s", option_word(written, optopt, scratch));
      default: {
        const std::string_view word = option_word(written, optopt, scratch);
        // "--help=1": getopt_long refuses a value for an option without one.
        if (std::strchr(written, '=') != nullptr) {
          // An unknown option and an unwanted value both end up here, so the name is looked up to
          // tell them apart: "--help=1" has the word "--help", and "help" is in the table with
          // no_argument.
          for (const option* known = kOptions; known->name; ++known) {
            if (word.substr(2) == known->name && known->has_arg == no_argument)
              return refuse("option '%.*s' takes no value%s", word);
          }
        }
        return refuse("unknown option '%.*s'%s", word);
      }
    }
  }
  if (optind < argc) return refuse("unexpected argument '%.*s'%s", argv[optind]);
  // Checked after the loop so that the two options may come in either order. --lan-key-optional
  // satisfies it too, since it also sets lan_key.
  if (out->transition && !out->lan_key) return refuse("%.*s needs --lan-key%s", "--transition");
  return true;
}

}  // namespace mailslotd
