// SPDX-License-Identifier: MIT
// Why a send failed, in the words of the library's cause (errno).
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kxcall {

// Turns the cause of a failed send into one line on standard error and returns kExitSendFailed on
// every path, so callers return its result directly. The cause is a parameter because a confirmed
// send can fail on another thread, whose errno is its own.
int send_failed(const Arguments& options, int cause) {
  // A null host means this machine, so it is tested before strcmp reads it.
  if (options.host && std::strcmp(options.host, "*") == 0) {
    std::fprintf(stderr, "kxcall: cannot send to channel %d of the LAN segment: the broadcast could not be sent\n",
                 options.channel);
    return kExitSendFailed;
  }
  switch (cause) {
    case EHOSTUNREACH:
      std::fprintf(stderr,
                   "kxcall: cannot send to %s: the host name does not resolve (or no name "
                   "server answered in time, or no route leads there)\n",
                   options.host ? options.host : "this machine");
      break;
    case ENOENT:
      std::fprintf(stderr,
                   "kxcall: cannot send to channel %d: no relay serves it on this machine "
                   "(no application has it open)\n",
                   options.channel);
      break;
    case EAGAIN:
      std::fprintf(stderr, "kxcall: cannot send to channel %d: its inbox did not take the message (full)\n",
                   options.channel);
      break;
    default:
      // Host alpha and channel 7 give "channel 7 on alpha: ..."; a null host leaves both inserts
      // empty, giving "channel 7: ...".
      std::fprintf(stderr, "kxcall: cannot send to channel %d%s%s: %s\n", options.channel,
                   options.host ? " on " : "", options.host ? options.host : "", std::strerror(cause));
  }
  return kExitSendFailed;
}

}  // namespace kxcall
