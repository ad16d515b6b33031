// SPDX-License-Identifier: MIT
#include "channel.h"

#include "arguments.h"
#include "endpoint_names.h"
#include "kxwin.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kxcall {

// Opens a channel with a window of this process, watches its relay, and reports why an open
// failed. The constructor creates the window and calls open, which reopen uses again after ending
// the channel; callers and channel_error then read the status and cause left behind. SIGINT,
// SIGTERM and SIGHUP are blocked before signalfd takes them over, because an unblocked one would
// still end the process by default and the destructor would not end the channel.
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

int take_signal(int signals) {
  signalfd_siginfo taken{};
  // The descriptor does not block: with no signal waiting the read fails at once and gives 0,
  // which no signal has as its number.
  if (read(signals, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) return 0;
  return static_cast<int>(taken.ssi_signo);
}

int status_for_signal(int signal, int other) { return signal == SIGINT ? kExitInterrupted : other; }

OpenChannel::OpenChannel(int32_t channel, int32_t interval)
    : channel_(channel), interval_(interval), status_(kExitOk) {
  std::array<char, 64> title{};
  std::snprintf(title.data(), title.size(), "kxcall %d/%d", static_cast<int>(channel),
                static_cast<int>(getpid()));
  window_ = KXWinCreate(title.data());
  if (window_ == 0) {
    // opened_ stays false and window_ 0, so the destructor has nothing to undo.
    status_ = kExitFailure;
    return;
  }
  open();
}

bool OpenChannel::open() {
  if (KXInit(channel_, window_, interval_) != 0) {
    // Saved at once, since later calls may change errno before channel_error reads the cause.
    cause_ = errno;
    status_ = kExitChannelBusy;
    return false;
  }
  opened_ = true;
  relay_ = KXWinOwnerDescriptor(KXWinFind(kx::RelayWindowTitle(channel_).c_str()));
  return true;
}

bool OpenChannel::follow_relay() {
  if (relay_ >= 0) close(relay_);
  relay_ = KXWinOwnerDescriptor(KXWinFind(kx::RelayWindowTitle(channel_).c_str()));
  return relay_ >= 0;
}

bool OpenChannel::reopen() {
  if (relay_ >= 0) close(relay_);
  // If open() fails, the destructor must not close this number again; it could belong to another
  // descriptor by then.
  relay_ = -1;
  KXEnd(channel_);
  opened_ = false;
  return open();
}

OpenChannel::~OpenChannel() {
  if (relay_ >= 0) close(relay_);
  if (opened_ && KXEnd(channel_) != 0)
    std::fprintf(stderr, "kxcall: the relay of channel %d did not end: %s\n", channel_,
                 std::strerror(errno));
  // The window goes last, because the channel was opened with it and KXEnd comes first.
  if (window_) KXWinDestroy(window_);
}

int OpenChannel::descriptor() const { return KXWinDescriptor(window_); }

OpenChannel::Taken OpenChannel::take_one() {
  int32_t x = 0, y = 0;
  if (KXWinTakeNotification(window_, &x, &y) != 1) return Taken::kNothing;
  return KXConvID(x, y) == channel_ ? Taken::kNotification : Taken::kOther;
}

namespace {

// What the causes of a failed KXInit mean here, after the system's text.
const char* open_cause_meaning(int cause) {
  switch (cause) {
    case EADDRINUSE: return " (it is open in another process, or another user holds it)";
    case EEXIST: return " (it is open in this process already)";
    case ENOENT: return " (the relay program kx was not found)";
    case ECHILD: return " (its relay ended before it was ready)";
    case ETIMEDOUT: return " (its relay was not ready in time)";
    default: return "";
  }
}

}  // namespace

int channel_error(const OpenChannel& open, int32_t channel) {
  if (open.status() == kExitFailure)
    std::fprintf(stderr, "kxcall: no window could be created\n");
  else
    std::fprintf(stderr, "kxcall: channel %d cannot be opened: %s%s\n", channel,
                 std::strerror(open.cause()), open_cause_meaning(open.cause()));
  return open.status();
}

}  // namespace kxcall
