// SPDX-License-Identifier: MIT
// kxcall listen: the listener owns a window of its own (the window C API) so
// that the relay of its channel can wake it; it takes each notification,
// reads the message and prints it.
#include "channel.h"
#include "commands.h"
#include "terminal.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <poll.h>

namespace kxcall {
namespace {

// Prints one message: its bytes alone with --raw, else one line with the
// sender's record, the size and the escaped body.
// False once a write of standard output failed (main tells why).
bool print_message(const SenderRecord& info, int32_t length, bool raw) {
  if (raw) {
    std::fwrite(body_buffer.data(), 1, static_cast<std::size_t>(length), stdout);
  } else {
    // Printed in this order: time, IP, host name. A sender whose lookups
    // failed has empty fields: "-" keeps the columns.
    const auto [time, ip, host] = sender_fields(info);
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
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return kExitFailure;
    }
    if (watched[1].revents & POLLIN) return status_for_signal(take_signal(signals), kExitOk);
    if (watched[2].revents & (POLLERR | POLLHUP)) {
      output_closed();
      return kExitOk;
    }
    if (watched[3].revents & POLLIN) {
      // A relay that was killed or crashed never notifies again: the
      // channel is opened again with a new one. What the old relay's inbox
      // held is lost.
      std::fprintf(stderr, "kxcall: the relay of channel %d ended; opening the channel again\n",
                   channel);
      if (!open.reopen()) return channel_error(open, channel);
      std::fprintf(stderr, "kxcall: listening on channel %d\n", channel);
      watched[3].fd = open.relay_descriptor();
      continue;
    }
    if (!(watched[0].revents & POLLIN)) continue;
    const auto printed = [raw](const SenderRecord& info, int32_t length) {
      return print_message(info, length, raw);
    };
    if (!read_notified(open, signals, channel, printed)) return kExitOk;
  }
}

}  // namespace kxcall
