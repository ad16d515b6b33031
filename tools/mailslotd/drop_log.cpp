// SPDX-License-Identifier: MIT
#include "drop_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform.h"

namespace mailslotd {
namespace {

// Turns dropped datagrams into a bounded number of log lines, with separate counts and a separate
// interval for each reason. The first drop of a reason logs at once and opens its interval; later
// ones only raise the counters until flush closes it and logs their sum. Time comes in from the
// caller, and no lock guards the counters. The texts below are indexed by Drop's values, so both
// must keep the same order.
constexpr std::array<const char*, static_cast<std::size_t>(Drop::count)> kReasonText = {
    "malformed",
    "too large",
    "no such inbox",
    "the inbox is full",
    "the inbox takes messages from this machine only",
    "too many datagrams wait for their inbox",
    "the inbox refused it",
    "the socket's receive buffer was full (dropped by the kernel)",
};

}  // namespace

void log_format(const char* pattern, ...) {
  // A longer line is cut to 511 characters and still terminated.
  std::array<char, 512> line;
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(line.data(), line.size(), pattern, args);
  va_end(args);
  plat::log_error("kxmailslotd", line.data());
}

void DropLog::drop(Drop reason, const sockaddr_in& from, std::size_t length, std::string_view name, int32_t error,
                   int64_t now_us) {
  Reason& r = reasons_[static_cast<std::size_t>(reason)];
  ++r.total;
  if (r.interval_end != 0 && now_us < r.interval_end) {
    ++r.unlogged;
    return;
  }
  // Must run before interval_end is overwritten: it logs what the ended interval left uncounted in
  // the log, which would otherwise slip into the new one.
  flush(now_us);
  r.interval_end = now_us + interval_us_;
  std::array<char, 16> sender{};
  plat::ipv4_text(from.sin_addr.s_addr, sender);
  std::array<char, 48> detail{};
  if (reason == Drop::refused) std::snprintf(detail.data(), detail.size(), " (error %d)", static_cast<int>(error));
  // The name is a view without a sure terminator, hence the explicit length.
  log_format("dropped a datagram of %zu bytes from %s:%u%s%.*s%s: %s%s (%llu so far)", length, sender.data(),
             static_cast<unsigned>(ntohs(from.sin_port)), name.empty() ? "" : " for '",
             static_cast<int>(name.size()), name.data(), name.empty() ? "" : "'",
             kReasonText[static_cast<std::size_t>(reason)], detail.data(),
             static_cast<unsigned long long>(r.total));
}

void DropLog::drop_unseen(Drop reason, uint64_t count, int64_t now_us) {
  // A zero count must not open an interval, which would hide the details of the next real drop.
  if (count == 0) return;
  Reason& r = reasons_[static_cast<std::size_t>(reason)];
  r.total += count;
  if (r.interval_end != 0 && now_us < r.interval_end) {
    r.unlogged += count;
    return;
  }
  flush(now_us);
  r.interval_end = now_us + interval_us_;
  log_format("dropped %llu datagrams: %s (%llu so far)", static_cast<unsigned long long>(count),
             kReasonText[static_cast<std::size_t>(reason)], static_cast<unsigned long long>(r.total));
}

int64_t DropLog::flush(int64_t now_us, bool everything) {
  int64_t due = -1;
  for (std::size_t i = 0; i < reasons_.size(); ++i) {
    Reason& r = reasons_[i];
    if (r.interval_end == 0) continue;
    if (!everything && now_us < r.interval_end) {
      // Only intervals with something unlogged set a deadline: with ends at 12 s (none unlogged)
      // and 15 s (3 unlogged), 15 s is returned.
      if (r.unlogged > 0 && (due < 0 || r.interval_end < due)) due = r.interval_end;
      continue;
    }
    if (r.unlogged > 0)
      log_format("dropped %llu more datagrams in the last %lld s: %s (%llu so far)",
                 static_cast<unsigned long long>(r.unlogged), static_cast<long long>(interval_us_ / 1000000),
                 kReasonText[i], static_cast<unsigned long long>(r.total));
    r.unlogged = 0;
    r.interval_end = 0;
  }
  return due;
}

}  // namespace mailslotd
