// SPDX-License-Identifier: MIT
// Freshness of keyed datagrams without any disk: a counter is the sending
// service's realtime clock in microseconds, raised by one where it would
// not grow, so a sender's counters only rise. A receiver takes a counter
// within kSkewUs of its own clock, above its floor, and not seen before from
// that sender: a bitmap of the kWindow counters below the highest one seen.
// The floor is the moment the receiver started (a datagram captured before
// a restart is never taken again) and rises to the highest counter of any
// sender that had to give up its place in the table.
#pragma once

#include <array>
#include <cstdint>

namespace mailslotd {

class ReplayWindow {
 public:
  static constexpr int64_t kSkewUs = 30'000'000;
  static constexpr uint64_t kWindow = 1024;
  static constexpr std::size_t kSenders = 512;

  enum class Verdict { fresh, replayed, stale };

  explicit ReplayWindow(uint64_t start_us) : floor_(start_us) {}

  // Takes a counter of sender (its id from the datagram) at now_us of the
  // realtime clock: fresh once, replayed when seen or below the window,
  // stale when outside the clock's skew or at or below the floor.
  Verdict take(uint32_t sender, uint64_t counter, uint64_t now_us);

 private:
  struct Sender {
    uint32_t id = 0;
    bool used = false;
    uint64_t highest = 0;
    uint64_t last_use = 0;
    std::array<uint64_t, kWindow / 64> seen{};  // bit i: highest - i seen
  };
  Sender* find_or_make(uint32_t id, uint64_t counter, uint64_t now_us);

  uint64_t floor_;
  uint64_t uses_ = 0;
  std::array<Sender, kSenders> senders_{};
};

}  // namespace mailslotd
