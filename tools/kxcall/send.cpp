// SPDX-License-Identifier: MIT
// kxcall send: one message, from the command line or standard input. A
// confirmed send opens the confirmation channel with a window of its own and
// waits for the receiver's confirmation.
#include "channel.h"
#include "commands.h"
#include "terminal.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>

namespace kxcall {
namespace {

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
    const auto confirmed = [&](const SenderRecord& info, int32_t) {
      const auto [time, ip, host] = sender_fields(info);
      std::fputs("confirmed by ", stdout);
      print_escaped(host);
      std::fputs(" (", stdout);
      print_escaped(ip);
      std::fputs(") at ", stdout);
      print_escaped(time);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      ++confirmations;
      return all;
    };
    if (!read_notified(open, signals, channel, confirmed)) return Waited::confirmed;
  }
}

}  // namespace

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

}  // namespace kxcall
