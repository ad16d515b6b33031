// SPDX-License-Identifier: MIT
// kxcall: listen on and send to channels from a terminal or a script; the
// command line is in arguments.h.
//
// The listener owns a window of its own (the window C API) so that the relay
// of its channel can wake it; it takes each notification, reads the message
// and prints it. A confirmed send opens the confirmation channel the same way
// and waits for the receiver's confirmation.
#include "arguments.h"
#include "escape.h"
#include "kxcall.h"
#include "kxwin.h"
#include "platform.h"
#include "kxversion.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <clocale>
#include <langinfo.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using namespace kxcall;

constexpr int32_t kLocalBodyMax = 60000;
constexpr int32_t kRemoteBodyMax = 320;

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

  // Takes waiting window messages up to the next relay notification: one for
  // this channel (KXConvID acknowledges it to the relay), one of another
  // channel, or nothing (what else waited is answered and dropped). The caller reads one message per notification at
  // once: once acknowledged, the relay forwards the next message, whose own
  // notification follows.
  Taken take_one() {
    int32_t x = 0, y = 0;
    if (KXWinTakeNotification(window_, &x, &y) != 1) return Taken::kNothing;
    return KXConvID(x, y) == channel_ ? Taken::kNotification : Taken::kOther;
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

// Whether the terminal takes UTF-8 (the locale's character set), set in main.
bool utf8_terminal = false;

// Writes bytes that came from the network on one line (see escape.h).
void print_escaped(const char* text, std::size_t length) {
  const std::size_t escaped = utf8_terminal
                                  ? kxcall::EscapeForTerminal({text, length}, escaped_buffer)
                                  : kxcall::EscapeForAsciiTerminal({text, length}, escaped_buffer);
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

// Takes the notifications of one wake-up and reads the message of each one
// of this channel at once, handing its sender record and length to
// on_message (the body is in body_buffer). A signal ends the round between
// two notifications; so does on_message by returning false, and then so does
// this, with false.
template <typename OnMessage>
bool read_notified(OpenChannel& open, int signals, int32_t channel, OnMessage on_message) {
  for (int takes = 0; takes < kTakesPerWakeUp && !signal_waits(signals); ++takes) {
    const auto taken = open.take_one();
    if (taken == OpenChannel::Taken::kNothing) break;
    if (taken != OpenChannel::Taken::kNotification) continue;
    std::array<char, kInfoSize> info;
    const int32_t length = KXRecvDataInfo(channel, body_buffer.data(), kLocalBodyMax, " ", info.data());
    if (length > 0 && !on_message(info, length)) return false;
  }
  return true;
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
    const auto printed = [raw](const std::array<char, kInfoSize>& info, int32_t length) {
      return print_message(info, length, raw);
    };
    if (!read_notified(open, signals, channel, printed)) {
      std::fprintf(stderr, "kxcall: standard output is closed; ending\n");
      return kExitFailure;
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
    // A confirmation is printed as it comes; the first one ends the wait
    // unless all are awaited.
    const auto confirmed = [&](const std::array<char, kInfoSize>& info, int32_t) {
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
      return all;
    };
    if (!read_notified(open, signals, channel, confirmed)) return Waited::confirmed;
  }
}

// Says why a send failed, as far as the client can tell: the library only
// reports that it did.
int send_failed(const Arguments& options) {
  if (options.host && std::strcmp(options.host, "*") == 0) {
    std::fprintf(stderr, "kxcall: cannot send to channel %d of the LAN segment: the broadcast could not be sent\n",
                 options.channel);
    return kExitSendFailed;
  }
  if (options.host && !names_this_machine(options.host)) {
    // A write to another machine is handed over without an answer: it fails
    // only when the name does not resolve (in the library's bounded lookup;
    // looking it up again here could take as long as the resolver likes) or
    // the datagram cannot leave.
    in_addr address{};
    if (inet_pton(AF_INET, options.host, &address) != 1) {
      std::fprintf(stderr,
                   "kxcall: cannot send to %s: the host name does not resolve (or no name "
                   "server answered in time)\n",
                   options.host);
    } else {
      std::fprintf(stderr, "kxcall: cannot send to channel %d on %s: the datagram could not be sent\n",
                   options.channel, options.host);
    }
    return kExitSendFailed;
  }
  // Every open channel has a relay whose window bears this title.
  std::array<char, 16> relay_title{};
  std::snprintf(relay_title.data(), relay_title.size(), "PelmW%03d", static_cast<int>(options.channel));
  if (KXWinFind(relay_title.data()) == 0) {
    std::fprintf(stderr,
                 "kxcall: cannot send to channel %d: no relay serves it on this machine "
                 "(no application has it open)\n",
                 options.channel);
  } else {
    std::fprintf(stderr, "kxcall: cannot send to channel %d: its inbox did not take the message (full)\n",
                 options.channel);
  }
  return kExitSendFailed;
}

int send(const Arguments& options) {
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

  if (options.confirm == kNoConfirm) {
    if (KXSendData(options.host, options.channel, data, length) != 0) return send_failed(options);
    return kExitOk;
  }
  int signals = open_signal_descriptor();
  std::optional<OpenChannel> open;
  int32_t confirm = options.confirm;
  if (confirm == kConfirmAuto) {
    // The highest channel that no process of this machine has open. Opening
    // is the test, and only one process can open a channel, so two senders
    // confirming at once never pick the same one.
    for (int32_t candidate = 255; candidate >= 1; --candidate) {
      if (reaches_this_machine(options.host) && candidate == options.channel) continue;
      open.emplace(candidate, options.interval);
      if (open->opened() || open->status() == kExitFailure) {
        confirm = candidate;
        break;
      }
    }
    if (!open->opened() && open->status() != kExitFailure) {
      std::fprintf(stderr, "kxcall: no channel of this machine is free for the confirmation\n");
      return kExitChannelBusy;
    }
  } else {
    open.emplace(confirm, options.interval);
  }
  if (!open->opened()) return channel_error(*open, confirm);
  if (KXSendDataSync(options.host, options.channel, data, length, confirm) != 0)
    return send_failed(options);
  Waited waited =
      wait_for_confirmation(*open, signals, confirm, options.timeout_seconds, options.wait_all);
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
  // Received text is printed as text of the user's character set: UTF-8
  // where the locale says so, else plain ASCII with everything else escaped.
  std::setlocale(LC_CTYPE, "");
  utf8_terminal = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  return run(argc, argv);
}
