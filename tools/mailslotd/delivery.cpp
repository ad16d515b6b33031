// SPDX-License-Identifier: MIT
#include "delivery.h"

#include <algorithm>
#include <cstring>

#include "deliveries.h"
#include "name_rules.h"

namespace mailslotd {
namespace {

bool same_name(std::string_view a, std::string_view b) { return kx::EqualsIgnoringCase(a, b); }

}  // namespace

// One attempt, never the module's 2-second loop: the service must keep up
// with the network. Waiting is the queue's business. The connection to the
// inbox is kept for the next datagram there (plat::mailslot_deliver).
Deliveries::Attempt Deliveries::attempt(std::string_view name, std::span<const std::byte> data,
                                        const sockaddr_in& from, bool out_of_time, int64_t now_us) {
  int32_t error = 0;
  if (plat::mailslot_deliver(name, data, now_us, &error)) {
    ++counters_.delivered;
    return Attempt::delivered;
  }
  return after_failure(name, data, from, out_of_time, now_us, error);
}

Deliveries::Attempt Deliveries::after_failure(std::string_view name, std::span<const std::byte> data,
                                              const sockaddr_in& from, bool out_of_time, int64_t now_us,
                                              int32_t error) {
  const bool may_wait = error == plat::kErrorFileNotFound || error == plat::kErrorBusy;
  if (may_wait && !out_of_time) return Attempt::wait;
  Drop reason = error == plat::kErrorFileNotFound ? Drop::no_inbox
                : error == plat::kErrorBusy       ? Drop::inbox_full
                : error == plat::kErrorAccessDenied ? Drop::local_only
                                                    : Drop::refused;
  log_->drop(reason, from, data.size(), name, error, now_us);
  return Attempt::dropped;
}

bool Deliveries::waits_for(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (same_name({queue_[i].name.data(), queue_[i].name_length}, name)) return true;
  return false;
}

void Deliveries::remove(std::size_t index) {
  std::move(queue_.begin() + static_cast<std::ptrdiff_t>(index + 1),
            queue_.begin() + static_cast<std::ptrdiff_t>(count_),
            queue_.begin() + static_cast<std::ptrdiff_t>(index));
  --count_;
}

void Deliveries::deliver(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from,
                         int64_t now_us) {
  const Incoming datagram{name, data, from};
  const Incoming* const one = &datagram;
  deliver_to_one_inbox(name, {&one, 1}, now_us);
}

void Deliveries::deliver_batch(std::span<const Incoming> batch, int64_t now_us) {
  // Each inbox's datagrams in the batch's order, the inbox of the earliest first.
  std::array<bool, kBatchMax> taken{};
  std::array<const Incoming*, kBatchMax> same_inbox;
  for (std::size_t start = 0; start < batch.size(); start += kBatchMax) {
    const std::span<const Incoming> part = batch.subspan(start, std::min(kBatchMax, batch.size() - start));
    taken = {};
    for (std::size_t first = 0; first < part.size(); ++first) {
      if (taken[first]) continue;
      std::size_t count = 0;
      for (std::size_t i = first; i < part.size(); ++i) {
        if (taken[i] || !same_name(part[i].name, part[first].name)) continue;
        taken[i] = true;
        same_inbox[count++] = &part[i];
      }
      deliver_to_one_inbox(part[first].name, {same_inbox.data(), count}, now_us);
    }
  }
}

void Deliveries::deliver_to_one_inbox(std::string_view name, std::span<const Incoming* const> datagrams,
                                      int64_t now_us) {
  // Messages for one inbox keep their order: new ones go behind those that
  // wait for the same inbox, once they have had another try.
  if (waits_for(name)) run_queue(now_us, name);
  std::size_t next = 0;
  if (!waits_for(name)) {
    std::array<std::span<const std::byte>, kBatchMax> data;
    while (next < datagrams.size()) {
      const std::size_t count = datagrams.size() - next;
      for (std::size_t i = 0; i < count; ++i) data[i] = datagrams[next + i]->data;
      int32_t error = 0;
      const std::size_t delivered = plat::mailslot_deliver_batch(name, {data.data(), count}, now_us, &error);
      counters_.delivered += delivered;
      next += delivered;
      if (next == datagrams.size()) return;
      // The first that did not go fares as a single datagram would: it waits,
      // and those behind it with it, or it is dropped and the rest go on.
      const Incoming& failed = *datagrams[next];
      if (after_failure(name, failed.data, failed.from, false, now_us, error) == Attempt::wait) break;
      ++next;
    }
  }
  for (; next < datagrams.size(); ++next) enqueue(name, datagrams[next]->data, datagrams[next]->from, now_us);
}

void Deliveries::enqueue(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from,
                         int64_t now_us) {
  if (count_ == kQueueMax) {
    log_->drop(Drop::queue_full, from, data.size(), name, 0, now_us);
    return;
  }
  Waiting& w = queue_[count_++];
  std::memcpy(w.name.data(), name.data(), name.size());
  w.name_length = name.size();
  std::memcpy(w.data.data(), data.data(), data.size());
  w.data_length = data.size();
  w.from = from;
  w.since_us = now_us;
  if (next_retry_us_ < 0) next_retry_us_ = now_us + kRetryUs;
}

int64_t Deliveries::retry(int64_t now_us) {
  if (count_ > 0 && now_us >= next_retry_us_) {
    run_queue(now_us, {});
    next_retry_us_ = now_us + kRetryUs;
  }
  if (count_ == 0) next_retry_us_ = -1;
  return next_retry_us_;
}

void Deliveries::run_queue(int64_t now_us, std::string_view only) {
  for (std::size_t i = 0; i < count_;) {
    Waiting& w = queue_[i];
    std::string_view name(w.name.data(), w.name_length);
    if (!only.empty() && !same_name(name, only)) {
      ++i;
      continue;
    }
    // An earlier datagram for the same inbox still waits: this one waits too.
    bool behind = false;
    for (std::size_t j = 0; j < i && !behind; ++j)
      behind = same_name({queue_[j].name.data(), queue_[j].name_length}, name);
    const bool out_of_time = now_us - w.since_us >= kPatienceUs;
    if (behind && !out_of_time) {
      ++i;
      continue;
    }
    Attempt result = attempt(name, {w.data.data(), w.data_length}, w.from, out_of_time, now_us);
    if (result == Attempt::wait) {
      ++i;
      continue;
    }
    if (result == Attempt::delivered) ++counters_.waited;
    remove(i);
  }
}

}  // namespace mailslotd
