// SPDX-License-Identifier: MIT
// How many probes ("who is there") the service answers. An answer is larger
// than its probe, so the service must not become an amplifier for probes
// with a forged source: each asking address gets a few answers per second,
// and all of them together a bounded number. Many machines asking at once,
// as when every machine of a LAN lists the others, are each answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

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

// Answers given and not yet sent: each goes out at a moment of its own, a
// little after its probe, so that a service asked by every machine of a LAN
// at once does not answer them all in one burst, which their queues and the
// segment would drop in part.
class PendingAnswers {
 public:
  // Every answer of a second fits: the spread is shorter than that.
  static constexpr std::size_t kMax = AnswerLimit::kTotal;

  // Keeps an answer to send at due_us; false when the table is full.
  bool add(const sockaddr_in& to, int64_t due_us);

  // Hands every answer that is due to send(to). Returns when the next one is
  // due, or -1 when none waits.
  template <class Send>
  int64_t send_due(int64_t now_us, Send send) {
    int64_t next = -1;
    for (std::size_t i = 0; i < count_;) {
      if (answers_[i].due_us <= now_us) {
        send(answers_[i].to);
        answers_[i] = answers_[--count_];
        continue;
      }
      if (next < 0 || answers_[i].due_us < next) next = answers_[i].due_us;
      ++i;
    }
    return next;
  }

 private:
  struct Answer {
    sockaddr_in to;
    int64_t due_us;
  };
  std::array<Answer, kMax> answers_{};
  std::size_t count_ = 0;
};

}  // namespace mailslotd
