// SPDX-License-Identifier: MIT
// kxcall send: one message, from the command line or standard input. A
// confirmed send opens the confirmation channel with a window of its own and
// waits for the receiver's confirmation.
#include "channel.h"
#include "commands.h"
#include "terminal.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kxcall {
namespace {

// What read_body found on standard input.
struct Body {
  int32_t length = 0;  // -1: more than max
  int cause = 0;       // errno of a failed read: nothing of it is sent
};

// Reads standard input to its end into the body buffer. A read that fails,
// at the first byte or after some, fails the whole body: a message cut short
// is never sent. Standard input left non-blocking by whoever shares it is
// waited for, as a blocking read would.
Body read_body(int32_t max) {
  std::size_t total = 0;
  for (;;) {
    // One byte past the buffer tells a body that fills it from a longer one.
    char past = 0;
    char* into = total < body_buffer.size() ? body_buffer.data() + total : &past;
    const std::size_t room = total < body_buffer.size() ? body_buffer.size() - total : 1;
    const ssize_t n = read(STDIN_FILENO, into, room);
    if (n > 0) {
      if (into == &past) return {-1, 0};
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd readable{STDIN_FILENO, POLLIN, 0};
      if (poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {0, errno};
  }
  return {total > static_cast<std::size_t>(max) ? -1 : static_cast<int32_t>(total), 0};
}

enum class Waited { confirmed, timed_out, interrupted };

// Waits for the first confirmation, or with all for every one that comes in
// the time (a broadcast is confirmed by each machine that received it). A
// signal ends the wait at once; *signal tells which.
Waited wait_for_confirmation(OpenChannel& open, int signals, int32_t channel, int timeout_seconds, bool all,
                             int* signal) {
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
    if (watched[1].revents & POLLIN) {
      *signal = take_signal(signals);
      return Waited::interrupted;
    }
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
      flush_output();
      ++confirmations;
      return all;
    };
    if (!read_notified(open, signals, channel, confirmed)) return Waited::confirmed;
  }
}

// The result of KXSendDataSync, or the signal that came first.
struct Handed {
  int32_t result = -1;
  int signal = 0;
  int cause = 0;  // errno of a failed send
};

// Hands a confirmed message over while this thread watches the signals: the
// library tries to open a missing inbox for about two seconds, and Ctrl-C
// must not wait for that. A signal leaves the send running; the caller ends
// the process soon after.
Handed hand_over(int signals, const Arguments& options, const char* data, int32_t length, int32_t confirm) {
  static std::atomic<int32_t> result{-1};
  static std::atomic<int> cause{0};  // errno is the sending thread's own
  const int done = eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    const int32_t sent = KXSendDataSync(options.host, options.channel, data, length, confirm);
    return {sent, 0, errno};
  }
  // Everything by value but the texts, which are main's arguments or the
  // process-wide body buffer: the thread may outlive this call.
  std::thread sending([host = options.host, channel = options.channel, data, length, confirm, done] {
    result = KXSendDataSync(host, channel, data, length, confirm);
    cause = errno;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(done, &one, sizeof one);
  });
  std::array<pollfd, 2> watched{{{done, POLLIN, 0}, {signals, POLLIN, 0}}};
  while (poll(watched.data(), watched.size(), -1) < 0 && errno == EINTR) {
  }
  if (!(watched[0].revents & POLLIN)) {
    sending.detach();
    return {-1, take_signal(signals)};
  }
  sending.join();
  close(done);
  return {result, 0, cause};
}

int confirmed_send(const Arguments& options, const char* data, int32_t length) {
  int signals = open_signal_descriptor();
  // Collecting every machine's confirmation needs a relay that polls often.
  const int32_t interval = options.wait_all && !options.interval_given ? kWaitAllInterval : options.interval;
  std::optional<OpenChannel> open;
  int32_t confirm = options.confirm;
  if (confirm == kConfirmAuto) {
    // The highest channel that no process of this machine has open. Opening
    // is the test, and only one process can open a channel, so two senders
    // confirming at once never pick the same one.
    for (int32_t candidate = 255; candidate >= 1; --candidate) {
      if (reaches_this_machine(options.host) && candidate == options.channel) continue;
      if (signal_waits(signals)) return kExitBySignal + take_signal(signals);
      open.emplace(candidate, interval);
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
    open.emplace(confirm, interval);
  }
  if (!open->opened()) return channel_error(*open, confirm);
  const Handed handed = hand_over(signals, options, data, length, confirm);
  if (handed.signal != 0) {
    std::fprintf(stderr, "kxcall: stopped before the message was handed over\n");
    return kExitBySignal + handed.signal;
  }
  if (handed.result != 0) return send_failed(options, handed.cause);
  int signal = 0;
  Waited waited =
      wait_for_confirmation(*open, signals, confirm, options.timeout_seconds, options.wait_all, &signal);
  if (waited == Waited::interrupted) {
    std::fprintf(stderr, "kxcall: sent; stopped waiting for the confirmation\n");
    return status_for_signal(signal, kExitNoConfirmation);
  }
  if (waited == Waited::timed_out) {
    std::fprintf(stderr, "kxcall: sent, but no confirmation came within %d s\n",
                 options.timeout_seconds);
    return kExitNoConfirmation;
  }
  return kExitOk;
}

}  // namespace

int send(const Arguments& options) {
  int32_t max = options.host ? kRemoteBodyMax : kLocalBodyMax;
  const char* data = options.text;
  int32_t length;
  const bool from_input = std::strcmp(options.text, "-") == 0;
  if (from_input) {
    const Body body = read_body(max);
    if (body.cause != 0) {
      std::fprintf(stderr, "kxcall: cannot read standard input: %s\n", std::strerror(body.cause));
      return kExitFailure;
    }
    length = body.length;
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
  // An empty TEXT is refused with the arguments.
  if (length == 0) {
    std::fprintf(stderr, "kxcall: standard input is empty: %s\n", kEmptyBodyReason);
    return kExitUsage;
  }
  if (options.confirm == kNoConfirm) {
    // Nothing is open yet: Ctrl-C ends the process at once, retries or not.
    if (KXSendData(options.host, options.channel, data, length) != 0) return send_failed(options, errno);
    return kExitOk;
  }
  return confirmed_send(options, data, length);
}

}  // namespace kxcall
