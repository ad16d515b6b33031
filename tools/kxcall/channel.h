// SPDX-License-Identifier: MIT
// What listen and a confirmed send share: a channel opened with a window of
// this process, the signals that end a wait, and the reading of notified
// messages into one process-wide body buffer.
#ifndef KXCALL_CHANNEL_H
#define KXCALL_CHANNEL_H

#include "kxcall.h"

#include <array>
#include <cstdint>
#include <poll.h>

namespace kxcall {

inline constexpr int32_t kLocalBodyMax = KX_BODY_MAX_LOCAL;
inline constexpr int32_t kRemoteBodyMax = KX_BODY_MAX_REMOTE;

// Process-wide so that no message needs the heap: one body at a time.
inline std::array<char, kLocalBodyMax> body_buffer;

// The sender record that KXRecvDataInfo fills.
using SenderRecord = std::array<char, KX_RECVINFO_SIZE>;

// While a channel is open the process must end through KXEnd, or its relay
// stays behind and holds the channel. Ctrl-C, SIGTERM and a closed terminal
// are therefore taken on a descriptor instead of ending the process, and a
// reader that goes away (SIGPIPE) makes writes fail instead of killing it.
int open_signal_descriptor();

// The signal waiting on the descriptor, taken from it; 0 when none waits.
int take_signal(int signals);

// The exit code for a wait that signal ended: kExitInterrupted for Ctrl-C,
// else other (what the command says for SIGTERM and SIGHUP).
int status_for_signal(int signal, int other);

// A channel opened with a window of this process; closed on destruction.
class OpenChannel {
 public:
  OpenChannel(int32_t channel, int32_t interval);
  OpenChannel(const OpenChannel&) = delete;
  OpenChannel& operator=(const OpenChannel&) = delete;
  ~OpenChannel();

  int status() const { return status_; }
  bool opened() const { return opened_; }
  // Why KXInit refused the channel (its errno).
  int cause() const { return cause_; }
  int descriptor() const;
  // Readable once the channel's relay has ended; -1 when it cannot be
  // watched.
  int relay_descriptor() const { return relay_; }

  // Watches the relay that serves the channel now, the one the library
  // started when the last one died; false while there is none.
  bool follow_relay();

  // Opens the channel again after its relay ended: KXEnd frees it (the
  // relay is gone, so it returns -1), KXInit starts a new relay.
  bool reopen();

  enum class Taken { kNothing, kOther, kNotification };

  // Takes waiting window messages up to the next relay notification: one for
  // this channel (KXConvID acknowledges it to the relay), one of another
  // channel, or nothing (what else waited is answered and dropped). The
  // caller reads one message per notification at once: once acknowledged,
  // the relay forwards the next message, whose own notification follows.
  Taken take_one();

 private:
  bool open();

  int32_t channel_;
  int32_t interval_;
  int32_t window_ = 0;
  bool opened_ = false;
  int status_;
  int cause_ = 0;
  int relay_ = -1;
};

// Says on standard error why open could not open channel; returns the exit
// code for it.
int channel_error(const OpenChannel& open, int32_t channel);

// Window messages one wake-up takes before the wait looks at the signals
// again: a listener under load keeps answering Ctrl-C.
inline constexpr int kTakesPerWakeUp = 32;

inline bool signal_waits(int signals) {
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
    SenderRecord info;
    const int32_t length = KXRecvDataInfo(channel, body_buffer.data(), kLocalBodyMax, " ", info.data());
    if (length > 0 && !on_message(info, length)) return false;
  }
  return true;
}

}  // namespace kxcall

#endif
