// SPDX-License-Identifier: MIT
// The service's intake: a thread of its own takes the datagrams off the
// socket as they come (recvmmsg) into a bounded queue, from which the
// service decodes and delivers them. A delivery may wait a few milliseconds
// for an inbox's reader to make room; while it does, the datagrams of a
// burst would pile up in the kernel's receive buffer, which at the system's
// default limit (208 KiB, about 300 small datagrams as the kernel counts
// them) lasts 2 ms of a burst from 16 machines, and the kernel would drop
// the rest without a word. With the intake taking them at once, that buffer
// only has to hold what arrives while the intake's thread is off its
// processor.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <span>
#include <thread>

#include "lan_key.h"
#include "platform.h"

namespace mailslotd {

class Intake {
 public:
  // Datagrams the queue holds: a burst of 16 machines sending 100 each fits
  // twice over. When it is full the intake stops taking, and what comes
  // meanwhile waits in (or overflows) the kernel's receive buffer.
  static constexpr std::size_t kCapacity = 4096;
  // One byte more than the largest datagram (a keyed one), so that a larger
  // one shows as such.
  static constexpr std::size_t kSlotBytes = kKeyedDatagramMax + 1;

  struct Datagram {
    std::array<std::byte, kSlotBytes> bytes;
    std::size_t length;  // the datagram's real length, also when larger than bytes
    sockaddr_in from;
  };

  Intake() = default;
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake();

  // Starts taking from a non-blocking datagram socket; false (errno set)
  // when the thread or its descriptors cannot be made.
  bool start(int socket_fd);

  // Readable while datagrams wait in the queue (an eventfd).
  int descriptor() const { return ready_fd_; }

  // Moves up to out.size() of the oldest waiting datagrams into out, in the
  // order they arrived; how many.
  std::size_t take(std::span<Datagram> out);

  // Ends the thread; what waits stays in the queue, for take.
  void stop();

 private:
  void run();
  void signal_ready();

  int socket_fd_ = -1;
  int ready_fd_ = -1;  // datagrams wait
  int stop_fd_ = -1;   // the thread is to end
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  bool stopping_ = false;
  std::size_t head_ = 0, count_ = 0;
  // Slots [head_, head_ + count_) (modulo kCapacity) hold datagrams; the
  // thread fills free slots outside the lock and publishes them under it.
  std::array<Datagram, kCapacity> slots_{};
};

}  // namespace mailslotd
