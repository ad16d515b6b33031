// SPDX-License-Identifier: MIT
#include "channel.h"

#include "arguments.h"
#include "kxwin.h"

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kxcall {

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
  if (read(signals, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) return 0;
  return static_cast<int>(taken.ssi_signo);
}

int status_for_signal(int signal, int other) { return signal == SIGINT ? kExitInterrupted : other; }

OpenChannel::OpenChannel(int32_t channel, int32_t interval) : channel_(channel), status_(kExitOk) {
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

OpenChannel::~OpenChannel() {
  if (opened_ && KXEnd(channel_) != 0)
    std::fprintf(stderr, "kxcall: the relay of channel %d did not end\n", channel_);
  if (window_) KXWinDestroy(window_);
}

int OpenChannel::descriptor() const { return KXWinDescriptor(window_); }

OpenChannel::Taken OpenChannel::take_one() {
  int32_t x = 0, y = 0;
  if (KXWinTakeNotification(window_, &x, &y) != 1) return Taken::kNothing;
  return KXConvID(x, y) == channel_ ? Taken::kNotification : Taken::kOther;
}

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

}  // namespace kxcall
