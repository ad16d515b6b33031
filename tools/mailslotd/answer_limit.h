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
  // Answers per second to one asking address, and to all of them: every
  // machine of a segment of 2000 asking in the same second is answered.
  static constexpr int kPerAsker = 5;
  static constexpr int kTotal = 2048;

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
  static constexpr std::size_t kTableSize = 4096;
  static_assert(kTableSize >= 2 * kTotal);

  std::array<Asker, kTableSize> askers_{};
  int64_t second_start_us_ = 0;
  bool started_ = false;
  int total_ = 0;
};

// What became of one attempt to send an answer.
enum class AnswerSent {
  sent,
  would_block,  // no room in the socket's send buffer now (EAGAIN, ENOBUFS)
  failed,       // any other error: not tried again
};

// Answers given and not yet sent: each goes out at a moment of its own, a
// little after its probe, so that a service asked by every machine of a LAN
// at once does not answer them all in one burst, which their queues and the
// segment would drop in part. An answer that finds no room in the socket's
// send buffer (sends to machines whose link address is not known yet wait
// there for it) stays and is tried again shortly, up to kGiveUpUs; every
// answer is counted as sent or lost.
class PendingAnswers {
 public:
  // Every answer of a second fits, with those of the second before that
  // still wait for room: the spread and the patience together are shorter
  // than two seconds.
  static constexpr std::size_t kMax = 3 * AnswerLimit::kTotal;
  // How soon an answer that found no room is tried again, and how long after
  // its moment it is given up.
  static constexpr int64_t kRetryUs = 2'000;
  static constexpr int64_t kGiveUpUs = 1'000'000;

  struct Counters {
    uint64_t sent = 0;
    uint64_t sent_after_waiting = 0;  // of sent: found no room at least once
    uint64_t would_block = 0;         // attempts that found no room
    uint64_t lost = 0;                // given up, refused by the kernel, or no place here
  };

  // Keeps an answer to send at due_us; false (nothing kept) when the table
  // is full.
  bool add(const sockaddr_in& to, int64_t due_us);

  // Counts an answer that was sent, or could not be, without waiting here.
  void count_direct(AnswerSent result) {
    if (result == AnswerSent::sent)
      ++counters_.sent;
    else
      ++counters_.lost;
  }

  // Hands every answer that is due to send(to), which returns an AnswerSent.
  // Once one found no room, the others due until the next try wait for it
  // without an attempt of their own. Returns when the next one is due, or -1 when none
  // waits.
  template <class Send>
  int64_t send_due(int64_t now_us, Send send) {
    int64_t next = -1;
    bool full = now_us < no_room_until_us_;
    for (std::size_t i = 0; i < count_;) {
      Answer& answer = answers_[i];
      if (answer.due_us <= now_us) {
        const AnswerSent result = full ? AnswerSent::would_block : send(answer.to);
        if (result == AnswerSent::would_block) {
          if (!full) {
            ++counters_.would_block;
            no_room_until_us_ = now_us + kRetryUs;
          }
          full = true;
          if (now_us - answer.first_due_us < kGiveUpUs) {
            answer.waited = true;
            answer.due_us = no_room_until_us_;
            if (next < 0 || answer.due_us < next) next = answer.due_us;
            ++i;
            continue;
          }
          ++counters_.lost;
        } else if (result == AnswerSent::sent) {
          ++counters_.sent;
          counters_.sent_after_waiting += answer.waited;
        } else {
          ++counters_.lost;
        }
        answers_[i] = answers_[--count_];
        continue;
      }
      if (next < 0 || answer.due_us < next) next = answer.due_us;
      ++i;
    }
    return next;
  }

  // Makes every answer due by now_us (a stopping service sends them at
  // once); those that find no room keep their patience.
  void make_due(int64_t now_us) {
    for (std::size_t i = 0; i < count_; ++i) {
      Answer& answer = answers_[i];
      if (answer.due_us > now_us) answer.due_us = answer.first_due_us = now_us;
    }
  }

  std::size_t waiting() const { return count_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Answer {
    sockaddr_in to;
    int64_t due_us;
    int64_t first_due_us;
    bool waited;
  };
  std::array<Answer, kMax> answers_{};
  std::size_t count_ = 0;
  int64_t no_room_until_us_ = 0;  // the next try after one found no room
  Counters counters_;
};

}  // namespace mailslotd
