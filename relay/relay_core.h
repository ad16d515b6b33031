// SPDX-License-Identifier: MIT
// The relay's core: start-up, the tick, the signals, termination and the
// message boxes, over process-wide state. One relay per process.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay_settings.h"

namespace kxrelay {

// Largest message the relay forwards; a larger one is discarded unread.
inline constexpr int32_t kMessageBufferSize = 63000;

// How start-up ended.
enum class StartOutcome {
  kRefused,     // bad command line: box shown (or logged), nothing created
  kRunning,     // inbox (if it could be created), window and timer exist
  kNoWindow,    // the relay window could not be created
};

// Runs the relay on its argument string (the command line after the program
// name) until it ends. Termination ends the process itself with exit code 0;
// when this returns, the caller exits with 0 as well.
void RunRelay(std::string_view arguments);

// Start-up without entering the event loop: parse, relay inbox, relay window,
// timer 1 and, in display mode with a display, the monitor dialog.
StartOutcome StartRelay(std::string_view arguments);

// The event loop of a started relay: a plain wait on the timer, the window,
// the display helper and the application's watches. Returns only when the
// loop cannot go on.
void RunEventLoop();

// One tick of the poll, forward and notify cycle.
void Tick();

// Takes every message waiting for the relay window and acts on the signals.
void HandleWindowMessages();

// Ends the relay: timer stopped, relay inbox closed, process ended with 0.
[[noreturn]] void Terminate();

// The settings of the running relay.
const RelaySettings& Settings();

}  // namespace kxrelay
