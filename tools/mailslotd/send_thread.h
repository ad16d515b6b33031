// SPDX-License-Identifier: MIT
// The keyed service's sending thread. The service's own thread takes this
// machine's local sends off the submission socket, stamps and tags them into
// a batch, and hands each batch over whole through a bounded ring; this
// thread sends each batch with one sendmmsg. The UDP send (on a veth pair or
// loopback also the peer's receive, in the same soft interrupt) is most of a
// local send's cost, so taking and sending run in parallel, and a burst goes
// out at the rate of the send alone.
//
// Nothing is dropped on the way: this thread waits for room in the network
// socket's send buffer, the ring fills meanwhile, and while it is full the
// service takes no request, so that the senders wait in their connections
// to the service. Batches go out in the order they were handed over, so a
// process's sends (one connection, taken in order) keep their order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>
#include <thread>

#include "lan_key.h"

namespace mailslotd {

class SendThread {
 public:
  // Requests taken with one receive, and so the datagrams of a batch (one
  // per request); a broadcast is sent to each broadcast address.
  static constexpr std::size_t kDatagramsPerBatch = 32;
  static constexpr std::size_t kBroadcastsMax = 16;  // what plat::ipv4_broadcast_addresses gives at most here
  static constexpr std::size_t kSendsPerBatch = kDatagramsPerBatch * kBroadcastsMax;
  // Batches in the ring (a power of two): room for a few hundred datagrams
  // while the thread waits for room in the send buffer or for its processor.
  static constexpr uint32_t kBatches = 16;

  // A batch of datagrams and where each goes, filled by the service's thread.
  struct Batch {
    std::array<std::array<std::byte, kKeyedDatagramMax>, kDatagramsPerBatch> datagrams;
    std::array<sockaddr_in, kSendsPerBatch> targets;
    std::array<iovec, kSendsPerBatch> parts;
    std::array<mmsghdr, kSendsPerBatch> sends;
    std::size_t count = 0;
    // Sends datagram (inside datagrams) to address:port (network byte order).
    void add(std::span<const std::byte> datagram, uint32_t address, uint16_t port);
  };

  SendThread();
  SendThread(const SendThread&) = delete;
  SendThread& operator=(const SendThread&) = delete;
  // Ends the thread at once, if finish did not.
  ~SendThread();

  // Starts the thread for a non-blocking datagram socket; false (errno set)
  // when the thread or its descriptor cannot be made.
  bool start(int socket_fd);

  // For the service's thread: an empty batch to fill, or nullptr while the
  // ring is full (then room_descriptor() turns readable once there is room).
  Batch* next();
  // Hands the batch next() gave over to the thread; an empty one stays.
  void publish();
  // Readable once the thread has made room in a full ring (an eventfd).
  int room_descriptor() const { return room_fd_; }
  // Clears room_descriptor() before the service looks at the ring again.
  void drain_room();
  bool empty() const;

  // The service stops: the thread sends what the ring holds until
  // deadline_us (plat::monotonic_us) and ends. How many datagrams were
  // left unsent.
  uint64_t finish(int64_t deadline_us);

  // Datagrams that could not go at all (no route, and the like).
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Sends one batch, waiting for room in the send buffer; false when the
  // thread ends first (finishing, past its deadline): *left is then what
  // the batch did not send.
  bool send(Batch& batch, std::size_t* left);

  int socket_fd_ = -1;
  int room_fd_ = -1;
  std::thread thread_;
  std::unique_ptr<std::array<Batch, kBatches>> batches_;
  // Batches [head_, tail_) are handed over; the service's thread alone
  // writes tail_, this thread alone head_. Both count up and wrap.
  std::atomic<uint32_t> head_{0}, tail_{0};
  // Raised with each hand-over and at the finish: what the idle thread
  // sleeps on.
  std::atomic<uint32_t> wake_{0};
  // The service's thread found the ring full and waits on room_fd_.
  std::atomic<bool> room_wanted_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<int64_t> deadline_us_{0};
  std::atomic<uint64_t> failures_{0};
  uint64_t left_ = 0;  // the thread's own until it ends
};

}  // namespace mailslotd
