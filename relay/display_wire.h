// SPDX-License-Identifier: MIT
// The messages between the relay and its display helper, one helper-channel
// message each: a kind byte, a notice byte (the box a kShowBox or kBoxClosed
// is about; for kNoDisplay 1 when the module could not be loaded), then the
// texts, separated by zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxrelay::display_wire {

enum class Kind : uint8_t {
  // relay to helper
  kOpenDialog = 1,
  kSetTitle,
  kSetIndicator,
  kAddTrace,
  kShowBox,
  // helper to relay
  kStarted = 20,
  kNoDisplay,
  kTerminateClicked,
  kActivated,
  kBoxClosed,
};

constexpr std::size_t kHeader = 2;
// A trace line is at most one whole message of the relay's buffer.
constexpr std::size_t kMessageMax = kHeader + 64000;

}  // namespace kxrelay::display_wire
