// SPDX-License-Identifier: MIT
// How many probes ("who is there") the service answers. An answer is larger
// than its probe, so the service must not become an amplifier for probes
// with a forged source: each asking address gets a few answers per second,
// and all of them together a bounded number. Many machines asking at once,
// as when every machine of a LAN lists the others, are each answered.
#pragma once

#include <array>
#include <cstdint>

namespace mailslotd {

class AnswerLimit {
 public:
  // Answers per second to one asking address, and to all of them.
  static constexpr int kPerAsker = 5;
  static constexpr int kTotal = 1000;

  // Whether to answer a probe from address (network byte order) now; counts
  // the answer when it is given.
  bool allow(uint32_t address, int64_t now_us);

 private:
  struct Asker {
    uint32_t address = 0;
    uint16_t answered = 0;  // 0: a free place
  };
  // Room for every asker answered in one second, twice over, so that the
  // open addressing below always finds a place quickly.
  static constexpr std::size_t kTableSize = 2048;
  static_assert(kTableSize >= 2 * kTotal);

  std::array<Asker, kTableSize> askers_{};
  int64_t second_start_us_ = 0;
  bool started_ = false;
  int total_ = 0;
};

}  // namespace mailslotd
