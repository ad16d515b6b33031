// kxcall: listen on and send to channels from a terminal or a script.
//
//   kxcall listen [--interval MS] [--raw] CHANNEL
//   kxcall hosts [--timeout S]
//   kxcall send [--host HOST] [--confirm CHANNEL] [--timeout S | --wait-all S] [--interval MS]
//               CHANNEL TEXT
//
// The listener owns a window of its own (the window C API) so that the relay
// of its channel can wake it; it takes each notification, reads the message
// and prints it. A confirmed send opens the confirmation channel the same way
// and waits for the receiver's confirmation.
#include "escape.h"
#include "kxcall.h"
#include "kxwin.h"
#include "platform.h"
#include "kxversion.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Exit codes, also listed in --help.
enum ExitCode : int {
  kExitOk = 0,            // sent, confirmed, or the listener ended on a signal
  kExitFailure = 1,       // the system failed (no window could be made ...)
  kExitUsage = 2,         // refused arguments
  kExitChannelBusy = 3,   // the channel could not be opened
  kExitSendFailed = 4,    // the message could not be handed over
  kExitNoConfirmation = 5 // sent, but no confirmation came in time
};

constexpr int32_t kLocalBodyMax = 60000;
constexpr int32_t kRemoteBodyMax = 320;
constexpr int32_t kDefaultInterval = 100;
constexpr int kDefaultTimeoutSeconds = 10;

// Field widths of the sender record that KXRecvDataInfo fills.
constexpr std::size_t kInfoTime = KX_RECVINFO_TIME, kInfoIp = KX_RECVINFO_IP,
                      kInfoHost = KX_RECVINFO_HOSTNAME, kInfoSize = KX_RECVINFO_SIZE;
struct InfoField {
  std::size_t offset;
  std::size_t width;
};
// Printed in this order: time, IP, host name.
constexpr std::array<InfoField, 3> kInfoFields = {
    {{0, kInfoTime}, {kInfoTime, kInfoIp}, {kInfoTime + kInfoIp, kInfoHost}}};

constexpr const char* kUsage =
    "usage: kxcall listen [--interval MS] [--raw] CHANNEL\n"
    "       kxcall send [--host HOST] [--confirm CHANNEL] [--timeout S | --wait-all S]\n"
    "                   [--interval MS] CHANNEL TEXT\n"
    "       kxcall hosts [--timeout S]\n"
    "\n"
    "listen  opens CHANNEL (1-255) on this machine and prints one line per message:\n"
    "        time, sender IP, sender host name, size in bytes, body. With --raw only\n"
    "        the bodies' bytes are written, unchanged. Confirms messages whose sender\n"
    "        asked for it. Ends on Ctrl-C or SIGTERM and closes the channel.\n"
    "send    sends TEXT (\"-\" reads the body from standard input; put \"--\" before a\n"
    "        TEXT that begins with \"-\") to CHANNEL on this\n"
    "        machine, or on HOST (name or IPv4 address; \"*\" is every machine of the\n"
    "        LAN segment). At most 60000 bytes to this machine, 320 to another. With\n"
    "        --confirm, opens CHANNEL2 on this machine and waits up to --timeout\n"
    "        seconds (default 10) for the confirmation; with --wait-all S it collects\n"
    "        the confirmations of S seconds and prints one line per machine.\n"
    "hosts   lists the machines of the LAN segment whose mailslot service answers\n"
    "        within --timeout seconds (default 1): host name, address, version.\n"
    "--interval MS  poll interval of the channel's relay (default 100).\n"
    "--version      show the version.\n"
    "\n"
    "exit codes: 0 sent, confirmed, or listener ended; 1 system failure;\n"
    "            2 bad arguments; 3 channel cannot be opened; 4 send failed;\n"
    "            5 no confirmation in time\n";

int usage_error(const char* message) {
  std::fprintf(stderr, "kxcall: %s\n%s", message, "Try 'kxcall --help'.\n");
  return kExitUsage;
}

bool parse_int(std::string_view text, int32_t low, int32_t high, int32_t* out) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return false;
  *out = value;
  return true;
}

// While a channel is open the process must end through KXEnd, or its relay
// stays behind and holds the channel. Ctrl-C, SIGTERM and a closed terminal
// are therefore taken on a descriptor instead of ending the process, and a
// reader that goes away (SIGPIPE) makes writes fail instead of killing it.
int open_signal_descriptor() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A channel opened with a window of this process; closed on destruction.
class OpenChannel {
 public:
  OpenChannel(int32_t channel, int32_t interval) : channel_(channel) {
    std::array<char, 64> title{};
    std::snprintf(title.data(), title.size(), "kxcall %d/%d", static_cast<int>(channel),
                  static_cast<int>(getpid()));
    window_ = KXWinCreate(title.data());
    if (window_ == 0) {
      status_ = kExitFailure;
      return;
    }
    if (KXInit(channel, window_, interval) != 0) {
      status_ = kExitChannelBusy;
      return;
    }
    opened_ = true;
  }
  OpenChannel(const OpenChannel&) = delete;
  OpenChannel& operator=(const OpenChannel&) = delete;
  ~OpenChannel() {
    if (opened_ && KXEnd(channel_) != 0)
      std::fprintf(stderr, "kxcall: the relay of channel %d did not end\n", channel_);
    if (window_) KXWinDestroy(window_);
  }

  int status() const { return status_; }
  bool opened() const { return opened_; }
  int descriptor() const { return KXWinDescriptor(window_); }

  enum class Taken { kNothing, kOther, kNotification };

  // Takes one waiting window message: a notification for this channel
  // (KXConvID acknowledges it to the relay), anything else (answered and
  // dropped), or nothing. The caller reads one message per notification at
  // once: once acknowledged, the relay forwards the next message, whose own
  // notification follows.
  Taken take_one() {
    KXWinMessage message;
    if (KXWinTake(window_, &message) != 1) return Taken::kNothing;
    if (message.sent) KXWinReply(window_, &message, 0);
    if (message.message != KXWIN_RBUTTONDOWN) return Taken::kOther;
    auto x = static_cast<int16_t>(static_cast<uint32_t>(message.lparam) & 0xFFFFu);
    auto y = static_cast<int16_t>(static_cast<uint32_t>(message.lparam) >> 16);
    return x < 0 && KXConvID(x, y) == channel_ ? Taken::kNotification : Taken::kOther;
  }

 private:
  int32_t channel_;
  int32_t window_ = 0;
  bool opened_ = false;
  int status_ = kExitOk;
};

int channel_error(const OpenChannel& open, int32_t channel) {
  if (open.status() == kExitFailure)
    std::fprintf(stderr, "kxcall: no window could be created\n");
  else
    std::fprintf(stderr,
                 "kxcall: channel %d cannot be opened: it is open in another process, or the "
                 "relay program kx cannot be started\n",
                 channel);
  return open.status();
}

std::string_view trimmed(const char* field, std::size_t width) {
  std::string_view s(field, width);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Process-wide so that no message needs the heap: the escaped form of the
// largest body.
std::array<char, kxcall::kEscapeGrowth * kLocalBodyMax> escaped_buffer;

// Writes bytes that came from the network on one line (see escape.h).
void print_escaped(const char* text, std::size_t length) {
  const std::size_t escaped = kxcall::EscapeForTerminal({text, length}, escaped_buffer);
  std::fwrite(escaped_buffer.data(), 1, escaped, stdout);
}

// Process-wide so that no message needs the heap: one body at a time.
std::array<char, kLocalBodyMax> body_buffer;

// Prints one message: its bytes alone with --raw, else one line with the
// sender's record, the size and the escaped body.
// False once standard output is gone (a closed pipe).
bool print_message(const std::array<char, kInfoSize>& info, int32_t length, bool raw) {
  if (raw) {
    std::fwrite(body_buffer.data(), 1, static_cast<std::size_t>(length), stdout);
  } else {
    // A sender whose lookups failed has empty fields: "-" keeps the columns.
    for (auto [offset, width] : kInfoFields) {
      auto field = trimmed(info.data() + offset, width);
      if (field.empty()) field = "-";
      print_escaped(field.data(), field.size());
      std::fputc(' ', stdout);
    }
    std::fprintf(stdout, "%d ", length);
    print_escaped(body_buffer.data(), static_cast<std::size_t>(length));
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Window messages one wake-up takes before the wait looks at the signals
// again: a listener under load keeps answering Ctrl-C.
constexpr int kTakesPerWakeUp = 32;

bool signal_waits(int signals) {
  pollfd watched{signals, POLLIN, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN);
}

int listen(int32_t channel, int32_t interval, bool raw) {
  int signals = open_signal_descriptor();
  OpenChannel open(channel, interval);
  if (!open.opened()) return channel_error(open, channel);
  std::fprintf(stderr, "kxcall: listening on channel %d\n", channel);

  std::array<pollfd, 2> watched{{{open.descriptor(), POLLIN, 0}, {signals, POLLIN, 0}}};
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return kExitFailure;
    if (watched[1].revents & POLLIN) break;
    if (!(watched[0].revents & POLLIN)) continue;
    // Each notification is read as it is taken, and a signal ends the
    // listener between two of them.
    for (int takes = 0; takes < kTakesPerWakeUp && !signal_waits(signals); ++takes) {
      const auto taken = open.take_one();
      if (taken == OpenChannel::Taken::kNothing) break;
      if (taken != OpenChannel::Taken::kNotification) continue;
      std::array<char, kInfoSize> info;
      int32_t length =
          KXRecvDataInfo(channel, body_buffer.data(), kLocalBodyMax, " ", info.data());
      if (length > 0 && !print_message(info, length, raw)) {
        std::fprintf(stderr, "kxcall: standard output is closed; ending\n");
        return kExitFailure;
      }
    }
  }
  return kExitOk;
}

// Reads standard input into the body buffer; -1 when it holds more than max.
int32_t read_body(int32_t max) {
  std::size_t total = 0;
  for (;;) {
    std::size_t room = body_buffer.size() - total;
    std::size_t n = std::fread(body_buffer.data() + total, 1, room, stdin);
    total += n;
    if (n == 0 || total == body_buffer.size()) break;
  }
  if (total == body_buffer.size() && std::fgetc(stdin) != EOF) return -1;
  return total > static_cast<std::size_t>(max) ? -1 : static_cast<int32_t>(total);
}

struct SendOptions {
  const char* host = nullptr;
  int32_t channel = 0;
  int32_t confirm = -1;
  int32_t interval = kDefaultInterval;
  int timeout_seconds = kDefaultTimeoutSeconds;
  bool wait_all = false;  // collect every confirmation until the time is up
  const char* text = nullptr;
};

enum class Waited { confirmed, timed_out, interrupted };

// Waits for the first confirmation, or with all for every one that comes in
// the time (a broadcast is confirmed by each machine that received it).
Waited wait_for_confirmation(OpenChannel& open, int signals, int32_t channel, int timeout_seconds, bool all) {
  int confirmations = 0;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    long left = timeout_seconds * 1000L - elapsed_ms;
    if (left <= 0) return confirmations > 0 ? Waited::confirmed : Waited::timed_out;
    std::array<pollfd, 2> watched{{{open.descriptor(), POLLIN, 0}, {signals, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), static_cast<int>(left)) <= 0) continue;
    if (watched[1].revents & POLLIN) return Waited::interrupted;
    for (int takes = 0; takes < kTakesPerWakeUp && !signal_waits(signals); ++takes) {
      const auto taken = open.take_one();
      if (taken == OpenChannel::Taken::kNothing) break;
      if (taken != OpenChannel::Taken::kNotification) continue;
      std::array<char, kInfoSize> info;
      int32_t length = KXRecvDataInfo(channel, body_buffer.data(), kLocalBodyMax, " ", info.data());
      if (length > 0) {
        auto host = trimmed(info.data() + kInfoTime + kInfoIp, kInfoHost);
        auto ip = trimmed(info.data() + kInfoTime, kInfoIp);
        auto time = trimmed(info.data(), kInfoTime);
        std::fputs("confirmed by ", stdout);
        print_escaped(host.data(), host.size());
        std::fputs(" (", stdout);
        print_escaped(ip.data(), ip.size());
        std::fputs(") at ", stdout);
        print_escaped(time.data(), time.size());
        std::fputc('\n', stdout);
        std::fflush(stdout);
        ++confirmations;
        if (!all) return Waited::confirmed;
      }
    }
  }
}

int send(const SendOptions& options) {
  int32_t max = options.host ? kRemoteBodyMax : kLocalBodyMax;
  const char* data = options.text;
  int32_t length;
  if (std::strcmp(options.text, "-") == 0) {
    length = read_body(max);
    data = body_buffer.data();
  } else {
    std::size_t n = std::strlen(options.text);
    length = n > static_cast<std::size_t>(max) ? -1 : static_cast<int32_t>(n);
  }
  if (length < 0) {
    std::fprintf(stderr, "kxcall: the message is too long: at most %d bytes to %s\n", max,
                 options.host ? "another machine" : "this machine");
    return kExitUsage;
  }
  if (length == 0) data = "";  // length 0 sends the empty text

  if (options.confirm < 0) {
    if (KXSendData(options.host, options.channel, data, length) != 0) {
      std::fprintf(stderr, "kxcall: sending to channel %d failed\n", options.channel);
      return kExitSendFailed;
    }
    return kExitOk;
  }
  int signals = open_signal_descriptor();
  OpenChannel open(options.confirm, options.interval);
  if (!open.opened()) return channel_error(open, options.confirm);
  if (KXSendDataSync(options.host, options.channel, data, length, options.confirm) != 0) {
    std::fprintf(stderr, "kxcall: sending to channel %d failed\n", options.channel);
    return kExitSendFailed;
  }
  Waited waited =
      wait_for_confirmation(open, signals, options.confirm, options.timeout_seconds, options.wait_all);
  if (waited == Waited::interrupted) {
    std::fprintf(stderr, "kxcall: sent; stopped waiting for the confirmation\n");
    return kExitNoConfirmation;
  }
  if (waited == Waited::timed_out) {
    std::fprintf(stderr, "kxcall: sent, but no confirmation came within %d s\n",
                 options.timeout_seconds);
    return kExitNoConfirmation;
  }
  return kExitOk;
}

// Lists the machines whose mailslot service answers a probe, one line each.
int hosts(int timeout_seconds) {
  static std::array<plat::MailslotPeer, 256> peers;
  int32_t count = plat::mailslot_probe(peers, timeout_seconds * 1000);
  if (count < 0) {
    std::fprintf(stderr, "kxcall: no probe could be sent: %s\n",
                 plat::last_error() == plat::kErrorBadNetPath ? "no network interface is up" : "the network refused it");
    return kExitSendFailed;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::array<char, 16> address{};
    plat::ipv4_text(peers[static_cast<std::size_t>(i)].address, address);
    const auto& peer = peers[static_cast<std::size_t>(i)];
    print_escaped(peer.host_name, std::strlen(peer.host_name));
    std::printf(" %s ", address.data());
    print_escaped(peer.version, std::strlen(peer.version));
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

// Takes the value of an option, or reports it missing.
const char* option_value(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) return nullptr;
  return argv[++*i];
}

int run(int argc, char** argv) {
  if (argc < 2) return usage_error("missing command");
  std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::puts("kxcall " KX_VERSION_STRING);
    return kExitOk;
  }
  if (command == "hosts") {
    int32_t seconds = 1;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      const char* value = nullptr;
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
      }
      if (arg != "--timeout") return usage_error(arg.starts_with("-") ? "unknown option" : "too many arguments");
      if (!(value = option_value(argc, argv, &i)) || !parse_int(value, 1, 60, &seconds))
        return usage_error("--timeout needs a number of seconds (1-60)");
    }
    return hosts(seconds);
  }
  bool is_listen = command == "listen";
  if (!is_listen && command != "send") return usage_error("unknown command");

  SendOptions options;
  bool raw = false;
  const char* positional[2] = {nullptr, nullptr};
  int positional_count = 0;
  bool options_done = false;  // after "--" every argument is positional
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    const char* value = nullptr;
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      if (positional_count >= (is_listen ? 1 : 2)) return usage_error("too many arguments");
      positional[positional_count++] = argv[i];
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--interval") {
      if (!(value = option_value(argc, argv, &i)) ||
          !parse_int(value, 1, 3600000, &options.interval))
        return usage_error("--interval needs a number of milliseconds (1-3600000)");
    } else if (is_listen && arg == "--raw") {
      raw = true;
    } else if (!is_listen && arg == "--host") {
      if (!(value = option_value(argc, argv, &i)) || !*value || std::strlen(value) > 107)
        return usage_error("--host needs a host name or IPv4 address (at most 107 characters)");
      options.host = value;
    } else if (!is_listen && arg == "--confirm") {
      if (!(value = option_value(argc, argv, &i)) || !parse_int(value, 1, 255, &options.confirm))
        return usage_error("--confirm needs a channel (1-255)");
    } else if (!is_listen && arg == "--timeout") {
      int32_t seconds = 0;
      if (!(value = option_value(argc, argv, &i)) || !parse_int(value, 1, 86400, &seconds))
        return usage_error("--timeout needs a number of seconds (1-86400)");
      options.timeout_seconds = seconds;
    } else if (!is_listen && arg == "--wait-all") {
      int32_t seconds = 0;
      if (!(value = option_value(argc, argv, &i)) || !parse_int(value, 1, 86400, &seconds))
        return usage_error("--wait-all needs a number of seconds (1-86400)");
      options.timeout_seconds = seconds;
      options.wait_all = true;
    } else {
      return usage_error("unknown option");
    }
  }
  if (positional_count < (is_listen ? 1 : 2))
    return usage_error(is_listen ? "missing CHANNEL" : "missing CHANNEL or TEXT");
  if (!parse_int(positional[0], 1, 255, &options.channel))
    return usage_error("CHANNEL must be a number from 1 to 255");
  if (is_listen) return listen(options.channel, options.interval, raw);
  options.text = positional[1];
  if (options.wait_all && options.confirm < 0) return usage_error("--wait-all needs --confirm");
  return send(options);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
