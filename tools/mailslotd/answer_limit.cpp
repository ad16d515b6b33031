// SPDX-License-Identifier: MIT
#include "answer_limit.h"

namespace mailslotd {

bool AnswerLimit::allow(uint32_t address, int64_t now_us) {
  // A second runs from the probe that opens it: after one opened at 0, a probe at 1'700'000 opens
  // the next there.
  if (!started_ || now_us - second_start_us_ >= 1'000'000) {
    started_ = true;
    second_start_us_ = now_us;
    total_ = 0;
    // Places are freed only all together, so no gap breaks a probe chain.
    askers_.fill({});
  }
  if (total_ >= kTotal) return false;
  // Open addressing with linear probing; the table never fills (see above).
  std::size_t i = (address * 2654435761u) % kTableSize;
  while (askers_[i].answered != 0 && askers_[i].address != address) i = (i + 1) % kTableSize;
  Asker& asker = askers_[i];
  if (asker.answered >= kPerAsker) return false;
  asker.address = address;
  ++asker.answered;
  ++total_;
  return true;
}

bool PendingAnswers::add(const sockaddr_in& to, int64_t due_us) {
  if (count_ == kMax) return false;
  // Retries move the first due_us; the second stays through them to measure kGiveUpUs from.
  answers_[count_++] = {to, due_us, due_us, false};
  return true;
}

}  // namespace mailslotd
