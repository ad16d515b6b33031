// SPDX-License-Identifier: MIT
// kxcall listen: the listener owns a window of its own (the window C API) so
// that the relay of its channel can wake it; it takes each notification,
// reads the message and prints it.
#include "channel.h"
#include "commands.h"
#include "kxwin.h"
#include "terminal.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <time.h>

namespace kxcall {
namespace {

// Prints one message: its bytes alone with --raw, else one line with the
// sender's record, the size and the escaped body.
// False once a write of standard output failed (main tells why).
bool print_message(int32_t channel, const SenderRecord& info, int32_t length, bool raw) {
  if (raw) {
    std::fwrite(body_buffer.data(), 1, static_cast<std::size_t>(length), stdout);
  } else {
    // Printed in this order: time, IP, host name. A sender whose lookups
    // failed has empty fields: "-" keeps the columns.
    const auto [time, ip, host] = sender_fields(info);
    // A message whose tag this machine's keyed service verified.
    if (KXWinRecvVerified(channel) == 1) std::fputs("verified ", stdout);
    for (auto field : {time, ip, host}) {
      print_escaped(field.empty() ? "-" : field);
      std::fputc(' ', stdout);
    }
    std::fprintf(stdout, "%d ", length);
    print_escaped(body_buffer.data(), static_cast<std::size_t>(length));
    std::fputc('\n', stdout);
  }
  return flush_output();
}

// How long a relay that died may take to be replaced (the library waits
// as long for a relay to be ready), and how often the new one is looked for.
constexpr int64_t kRelayReplacedWithinUs = 6'000'000;
constexpr int kRelayLookMs = 5;

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

// Ends on a signal: Ctrl-C with kExitInterrupted, SIGTERM and SIGHUP with
// kExitOk; on a failed write of standard output, or as soon as a reader of
// it has gone away, with kExitOk and the failure for main to judge.
int listen(int32_t channel, int32_t interval, bool raw) {
  int signals = open_signal_descriptor();
  OpenChannel open(channel, interval);
  if (!open.opened()) return channel_error(open, channel);
  std::fprintf(stderr, "kxcall: listening on channel %d\n", channel);

  std::array<pollfd, 4> watched{{{open.descriptor(), POLLIN, 0},
                                  {signals, POLLIN, 0},
                                  {output_watch_descriptor(), 0, 0},
                                  {open.relay_descriptor(), POLLIN, 0}}};
  // While the library starts a new relay for one that died: when to give
  // up on it and open the channel again (0: not waiting).
  int64_t follow_until_us = 0;
  for (;;) {
    // Looked for at short intervals: nothing announces a new window.
    if (poll(watched.data(), watched.size(), follow_until_us != 0 ? kRelayLookMs : -1) < 0) {
      if (errno == EINTR) continue;
      return kExitFailure;
    }
    if (watched[1].revents & POLLIN) return status_for_signal(take_signal(signals), kExitOk);
    if (watched[2].revents & (POLLERR | POLLHUP)) {
      output_closed();
      return kExitOk;
    }
    if (watched[3].revents & POLLIN) {
      // A relay that was killed or crashed is replaced by the library with
      // everything it had queued; one that ended by itself is not.
      follow_until_us = monotonic_us() + kRelayReplacedWithinUs;
      watched[3].fd = -1;
    }
    if (follow_until_us != 0) {
      if (open.follow_relay()) {
        std::fprintf(stderr, "kxcall: the relay of channel %d ended; a new one serves the channel\n",
                     channel);
        watched[3].fd = open.relay_descriptor();
        follow_until_us = 0;
      } else if (monotonic_us() >= follow_until_us) {
        std::fprintf(stderr, "kxcall: the relay of channel %d ended; opening the channel again\n",
                     channel);
        if (!open.reopen()) return channel_error(open, channel);
        std::fprintf(stderr, "kxcall: listening on channel %d\n", channel);
        watched[3].fd = open.relay_descriptor();
        follow_until_us = 0;
      }
    }
    if (!(watched[0].revents & POLLIN)) continue;
    const auto printed = [raw, channel](const SenderRecord& info, int32_t length) {
      return print_message(channel, info, length, raw);
    };
    if (!read_notified(open, signals, channel, printed)) return kExitOk;
  }
}

}  // namespace kxcall
