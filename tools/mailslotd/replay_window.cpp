// SPDX-License-Identifier: MIT
#include "replay_window.h"

#include <algorithm>

namespace mailslotd {
namespace {

// Judges a sender's counter as fresh, replayed or stale, from memory alone. take first drops
// counters outside the clock skew, then gets the sender's entry from find_or_make, which gives up
// the least recently used one when the table is full. In the entry's bitmap bit i stands for
// highest - i, so a higher counter shifts the bits and a lower one tests and sets its own.
bool bit(const std::array<uint64_t, ReplayWindow::kWindow / 64>& seen, uint64_t i) {
  return (seen[i / 64] >> (i % 64)) & 1;
}
void set_bit(std::array<uint64_t, ReplayWindow::kWindow / 64>& seen, uint64_t i) {
  seen[i / 64] |= uint64_t{1} << (i % 64);
}

// Moves the bitmap shift places towards older counters.
void shift(std::array<uint64_t, ReplayWindow::kWindow / 64>& seen, uint64_t by) {
  if (by >= ReplayWindow::kWindow) {
    seen.fill(0);
    return;
  }
  const std::size_t words = by / 64, bits = by % 64;
  // Going from the top word down reads each source before it is overwritten. A shift by 70 has
  // words 1 and bits 6: seen[5] becomes seen[4] << 6 joined with the top 6 bits of seen[3].
  for (std::size_t i = seen.size(); i-- > 0;) {
    uint64_t value = i >= words ? seen[i - words] << bits : 0;
    if (bits != 0 && i >= words + 1) value |= seen[i - words - 1] >> (64 - bits);
    seen[i] = value;
  }
}

}  // namespace

ReplayWindow::Sender* ReplayWindow::find_or_make(uint32_t id, uint64_t counter, uint64_t now_us) {
  (void)now_us;
  Sender* free_place = nullptr;
  Sender* oldest = &senders_[0];
  for (Sender& s : senders_) {
    if (s.used && s.id == id) return &s;
    if (!s.used && !free_place) free_place = &s;
    if (s.last_use < oldest->last_use) oldest = &s;
  }
  if (counter <= floor_) return nullptr;
  Sender* place = free_place;
  if (!place) {
    // Whatever the evicted sender sent stays refused: the floor rises to it.
    floor_ = std::max(floor_, oldest->highest);
    if (counter <= floor_) return nullptr;
    place = oldest;
  }
  *place = Sender{};
  place->id = id;
  place->used = true;
  // Bit 0 is still clear here, so take finds back as 0, sets that bit and answers fresh.
  place->highest = counter;
  return place;
}

ReplayWindow::Verdict ReplayWindow::take(uint32_t sender, uint64_t counter, uint64_t now_us) {
  const uint64_t skew = static_cast<uint64_t>(kSkewUs);
  if (counter + skew < now_us || counter > now_us + skew) return Verdict::stale;
  Sender* s = find_or_make(sender, counter, now_us);
  if (!s) return Verdict::stale;
  // Counts calls, not time, and a replayed counter also renews the sender's place.
  s->last_use = ++uses_;
  if (counter > s->highest) {
    shift(s->seen, counter - s->highest);
    s->highest = counter;
    set_bit(s->seen, 0);
    return Verdict::fresh;
  }
  const uint64_t back = s->highest - counter;
  // The window test comes first because it keeps the bitmap index in range: back is at most 1023
  // when bit runs.
  if (back >= kWindow || bit(s->seen, back)) return Verdict::replayed;
  set_bit(s->seen, back);
  return Verdict::fresh;
}

}  // namespace mailslotd
