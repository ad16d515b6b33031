// SPDX-License-Identifier: MIT
// Delivery of datagrams into this machine's inboxes, with patience: a
// datagram whose inbox does not exist yet, or is full, waits in a bounded
// queue and is tried again for a while, as a local writer would retry,
// without holding up the datagrams for other inboxes.
#pragma once

#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <string_view>

#include "drop_log.h"
#include "platform.h"

namespace mailslotd {

struct DeliveryCounters {
  uint64_t delivered = 0;
  uint64_t waited = 0;  // delivered after waiting for their inbox
};

class Deliveries {
 public:
  // How long a datagram may wait for its inbox, and how often it is tried.
  static constexpr int64_t kPatienceUs = 2'000'000;
  static constexpr int64_t kRetryUs = 50'000;
  static constexpr std::size_t kQueueMax = 256;

  // Datagrams delivered together: those of one receive.
  static constexpr std::size_t kBatchMax = 32;

  // A decoded datagram.
  struct Incoming {
    std::string_view name;
    std::span<const std::byte> data;
    sockaddr_in from;
  };

  explicit Deliveries(DropLog* log) : log_(log) {}

  // Delivers a decoded datagram now, or queues it behind the datagrams that
  // already wait for the same inbox, or drops it with its reason.
  void deliver(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from, int64_t now_us);

  // Delivers the datagrams of one receive as deliver does each, those for
  // one inbox together and in their order (plat::mailslot_deliver_batch).
  void deliver_batch(std::span<const Incoming> batch, int64_t now_us);

  // Tries the waiting datagrams that are due; drops those out of time.
  // Returns when it must be called again, or -1 when nothing waits.
  int64_t retry(int64_t now_us);

  std::size_t waiting() const { return count_; }
  const DeliveryCounters& counters() const { return counters_; }

 private:
  struct Waiting {
    std::array<char, 256> name;
    std::size_t name_length;
    std::array<std::byte, plat::kMailslotNetworkMax> data;
    std::size_t data_length;
    sockaddr_in from;
    int64_t since_us;
  };
  enum class Attempt { delivered, wait, dropped };

  Attempt attempt(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from,
                  bool out_of_time, int64_t now_us);
  // What becomes of a datagram whose delivery failed with error.
  Attempt after_failure(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from,
                        bool out_of_time, int64_t now_us, int32_t error);
  // The datagrams of one batch for one inbox, in their order.
  void deliver_to_one_inbox(std::string_view name, std::span<const Incoming* const> datagrams, int64_t now_us);
  void enqueue(std::string_view name, std::span<const std::byte> data, const sockaddr_in& from, int64_t now_us);
  bool waits_for(std::string_view name) const;
  // Tries the waiting datagrams in order, all of them or those for one inbox.
  void run_queue(int64_t now_us, std::string_view only);
  void remove(std::size_t index);

  DropLog* log_;
  DeliveryCounters counters_;
  // Oldest first; a fixed table, as on the message path everywhere.
  std::array<Waiting, kQueueMax> queue_{};
  std::size_t count_ = 0;
  int64_t next_retry_us_ = -1;
};

}  // namespace mailslotd
