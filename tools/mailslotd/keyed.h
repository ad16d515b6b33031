// SPDX-License-Identifier: MIT
// The keyed LAN in the service: which datagrams a keyed service takes, the
// sends it makes for this machine's applications (the submission socket)
// and its keyed probes and answers. A service without a key has none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <span>

#include "answer_limit.h"
#include "delivery.h"

namespace mailslotd {

struct KeyedSettings {
  const char* key_file = nullptr;
  bool key_optional = false;  // a missing or empty file: no key
  bool transition = false;    // untagged datagrams are taken too, unverified
  const char* submit_path = nullptr;  // nullptr: plat::mailslot_submit_path()
};

class Keyed {
 public:
  // Why a keyed service drops a datagram.
  enum class Drop { untagged, malformed, unknown_key, bad_tag, replayed, stale, count };
  // What became of a received datagram: deliver *out, leave it to the
  // unkeyed path (transition mode: a probe or a malformed datagram), answer
  // it (a verified probe: answer(from) once the limits and the spread allow),
  // or done (forwarded or dropped).
  enum class Verdict { deliver, pass, answer, done };

  // Loads the key and listens on the submission socket; nullptr when the
  // service runs without a key (also when it cannot start: *failed).
  static std::unique_ptr<Keyed> start(const KeyedSettings& settings, int network_fd, bool* failed);
  ~Keyed();

  Verdict take(std::span<std::byte> datagram, std::size_t real_length, const sockaddr_in& from, int64_t now_us,
               Deliveries::Incoming* out);

  // Sends the tagged answer to a verified probe from to.
  AnswerSent answer(const sockaddr_in& to);

  // What to wait on before serve_submissions: the submission socket, or
  // while the sending thread's ring is full (its send buffer has no room)
  // the descriptor that says it has room again. serve takes what waits
  // there, in batches, stamps and tags it and hands it to that thread.
  int submit_fd();
  std::size_t serve_submissions(int64_t now_us);  // how many requests it took

  // Takes what the submission socket still holds and has it sent, for up
  // to budget_us in all, then ends the sending thread (logged): the
  // service is stopping.
  void serve_remaining_submissions(int64_t budget_us);

  // Logs the counts of drop intervals that are over; when to call again.
  int64_t flush(int64_t now_us);
  void log_totals();

  uint64_t dropped(Drop reason) const;

  struct Impl;

 private:
  explicit Keyed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailslotd
