// SPDX-License-Identifier: MIT
// Helpers for tests that start real relays: an environment in which relays
// never show boxes, finding a channel's relay by its window, and ending every
// relay that a test leaves behind, also when it fails.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform.h"

namespace kxtest {

// The relay window title of a channel (PelmW005 for 5).
//
// The timeouts of the waits below are safety nets, stretched by
// kxtest::patient_ms; a timeout of 0 looks once.
std::string RelayTitle(int channel);

// Waits until a window carries the relay title of a channel; the process id
// of its owner, or -1 when none appeared in time. KXInit returns once its
// relay is ready; relays started otherwise are waited for here.
pid_t WaitForRelay(int channel, int timeout_ms = 5000);

// Waits until a window carries the relay title of a channel and is owned by
// another process than `previous`: the relay that took the place of one that
// ended. Its process id, or -1 when none came in time.
pid_t WaitForNewRelay(int channel, pid_t previous, int timeout_ms = 5000);

// Kills the relay of a channel with SIGKILL through a process descriptor
// (a process id used again meanwhile is never hit) and waits until it has
// ended, reaping it when it is this process's to reap. Its process id, or -1
// when no relay carried the title or it did not end within timeout_ms.
pid_t KillRelay(int channel, int timeout_ms = 5000);

// Waits until no window carries the relay title of a channel.
bool WaitForRelayGone(int channel, int timeout_ms = 5000);

// Waits for the next right-button press (a relay's notification) that reaches
// an own window, answering 0 to anything sent to it meanwhile; nullopt when
// none came in time.
std::optional<plat::WindowMessage> WaitForNotification(plat::WindowHandle window, int timeout_ms);

// Process ids of this process's living or unreaped children.
std::vector<pid_t> ChildProcesses();

// Makes the test the reaper of the relays it starts, directly or through its
// children, and removes the display variables (and the display switch KX) so
// that relays never open a dialog or a box. On destruction it kills and reaps
// every child process still left: relays that a failing test did not end.
// Declare it before anything that starts processes, so that it goes last.
class RelayReaper {
 public:
  RelayReaper();
  ~RelayReaper();
  RelayReaper(const RelayReaper&) = delete;
  RelayReaper& operator=(const RelayReaper&) = delete;
};

}  // namespace kxtest
