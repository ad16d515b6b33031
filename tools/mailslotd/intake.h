// SPDX-License-Identifier: MIT
// The service's intake: a thread of its own that takes the datagrams off the
// socket as they come (recvmmsg) into a bounded queue, from which the
// service decodes and delivers them, while the service cannot keep up. A
// delivery may wait a few milliseconds for an inbox's reader to make room;
// while it does, the datagrams of a burst would pile up in the kernel's
// receive buffer, which at the system's default limit (208 KiB, about 300
// small datagrams as the kernel counts them) lasts 2 ms of a burst from 16
// machines, and the kernel would drop the rest without a word. With the
// intake taking them at once, that buffer only has to hold what arrives
// while the intake's thread is off its processor.
//
// Each hand-over from the thread to the service costs a wake of the
// service, a context switch that roughly doubles what one datagram takes
// from the wire into its inbox. So the service takes from the socket itself
// while it keeps up, and the thread steps in only when the service asks it
// to: as a delivery begins to wait, or when a receive found datagrams piling
// up. The thread gives the socket back once it has found it empty while
// the service was waiting for datagrams with nothing of the queue left.
#pragma once

#include <array>
#include <atomic>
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

  // Datagrams taken with one receive call.
  static constexpr std::size_t kReceivedAtOnce = 32;

  // Takes up to kReceivedAtOnce datagrams off a non-blocking socket into
  // into, with one call and without waiting; how many (-1, errno set: none).
  // Each length is the datagram's real one, also when larger than its slot.
  static int receive(int socket_fd, std::span<Datagram> into);

  Intake() = default;
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake();

  // Starts the thread for a non-blocking datagram socket, the service
  // taking from the socket itself until step_in; false (errno set) when the
  // thread or its descriptors cannot be made.
  bool start(int socket_fd);

  // Readable while datagrams wait in the queue, and once the thread has
  // given the socket back (an eventfd).
  int descriptor() const { return ready_fd_; }

  // Whether the thread takes from the socket: then the service must not,
  // and takes from the queue alone. When this returns false, everything the
  // thread took is in the queue already, and the thread takes nothing until
  // the next step_in.
  bool taking() const { return taking_.load(std::memory_order_acquire); }

  // Has the thread take from the socket from now on, until it finds the
  // socket empty while the service is idle. For the service's own thread;
  // once stopped, it does nothing.
  void step_in();

  // Whether the service is busy with datagrams (true) or about to wait for
  // more (false): the thread gives the socket back only in the second case.
  void set_busy(bool busy) { busy_.store(busy, std::memory_order_release); }

  // Moves up to out.size() of the oldest waiting datagrams into out, in the
  // order they arrived; how many.
  std::size_t take(std::span<Datagram> out);

  // Ends the thread; what waits stays in the queue, for take, and taking()
  // is false from now on.
  void stop();

 private:
  void run();
  // Under mutex_.
  void signal_ready();
  // The socket is the service's again, if it is idle and nothing waits in
  // the queue; under mutex_.
  bool give_back();

  int socket_fd_ = -1;
  int ready_fd_ = -1;  // datagrams wait
  int stop_fd_ = -1;   // the thread is to end
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  bool stopping_ = false;
  bool signalled_ = false;  // ready_fd_ was written since it was last drained
  std::atomic<bool> taking_{false};
  std::atomic<bool> busy_{false};
  std::size_t head_ = 0, count_ = 0;
  // Slots [head_, head_ + count_) (modulo kCapacity) hold datagrams; the
  // thread fills free slots outside the lock and publishes them under it.
  std::array<Datagram, kCapacity> slots_{};
};

}  // namespace mailslotd
