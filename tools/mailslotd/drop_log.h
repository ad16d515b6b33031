// SPDX-License-Identifier: MIT
// What the service drops, counted per reason and logged at a bounded rate.
#pragma once

#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

namespace mailslotd {

// receive_buffer: dropped by the kernel before the service saw them, because
// the socket's receive buffer was full (counted with drop_unseen).
enum class Drop {
  malformed,
  too_large,
  no_inbox,
  inbox_full,
  local_only,
  queue_full,
  refused,
  receive_buffer,
  count
};

// Writes a line on standard error and to the system log.
[[gnu::format(printf, 1, 2)]] void log_format(const char* pattern, ...);

// The first drop of a reason in each interval is logged with its details;
// the others of that interval are counted and logged as one line when the
// interval is over, so that a flood of junk costs a few lines, not one each.
class DropLog {
 public:
  explicit DropLog(int64_t interval_us) : interval_us_(interval_us) {}

  // Counts a dropped datagram; name may be empty (not decoded).
  void drop(Drop reason, const sockaddr_in& from, std::size_t length, std::string_view name, int32_t error,
            int64_t now_us);

  // Counts count datagrams dropped where the service never saw them (so
  // without sender or inbox), logged as drop logs one.
  void drop_unseen(Drop reason, uint64_t count, int64_t now_us);

  // Logs the counts of intervals that are over. Returns the time by which it
  // must be called again, or -1 when nothing waits to be logged.
  int64_t flush(int64_t now_us, bool everything = false);

  uint64_t total(Drop reason) const { return reasons_[static_cast<std::size_t>(reason)].total; }

 private:
  struct Reason {
    uint64_t total = 0;
    uint64_t unlogged = 0;      // dropped in the current interval after its first line
    int64_t interval_end = 0;   // when the current interval ends; 0: none running
  };
  int64_t interval_us_;
  std::array<Reason, static_cast<std::size_t>(Drop::count)> reasons_{};
};

}  // namespace mailslotd
