// SPDX-License-Identifier: MIT
#include "send_thread.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform.h"

namespace mailslotd {
namespace {

// How long the thread waits for room in the send buffer before it tries
// again: ENOBUFS (no memory for the packet) makes the socket no writable
// event to wait for.
constexpr int kRoomLookMs = 1;

}  // namespace

void SendThread::Batch::add(std::span<const std::byte> datagram, uint32_t address, uint16_t port) {
  const std::size_t i = count++;
  targets[i] = {};
  targets[i].sin_family = AF_INET;
  targets[i].sin_port = port;
  targets[i].sin_addr.s_addr = address;
  parts[i] = {const_cast<std::byte*>(datagram.data()), datagram.size()};
  sends[i] = {};
  sends[i].msg_hdr.msg_name = &targets[i];
  sends[i].msg_hdr.msg_namelen = sizeof targets[i];
  sends[i].msg_hdr.msg_iov = &parts[i];
  sends[i].msg_hdr.msg_iovlen = 1;
}

SendThread::SendThread() : batches_(std::make_unique<std::array<Batch, kBatches>>()) {}

SendThread::~SendThread() {
  finish(0);
  if (room_fd_ >= 0) close(room_fd_);
}

bool SendThread::start(int socket_fd) {
  socket_fd_ = socket_fd;
  room_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (room_fd_ < 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  // Named, so that it can be told from the service's other threads (a
  // benchmark gives it a processor of its own).
  pthread_setname_np(thread_.native_handle(), "keyed-send");
  return true;
}

SendThread::Batch* SendThread::next() {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) < kBatches) return &(*batches_)[tail % kBatches];
  // Full. seq_cst against the thread's store of head_ and load of
  // room_wanted_: either this sees the room it made since, or the thread
  // sees the wish and answers it.
  room_wanted_.store(true, std::memory_order_seq_cst);
  if (tail - head_.load(std::memory_order_seq_cst) < kBatches) return &(*batches_)[tail % kBatches];
  return nullptr;
}

void SendThread::publish() {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if ((*batches_)[tail % kBatches].count == 0) return;
  tail_.store(tail + 1, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_release);
  // A system call only when the thread sleeps (the library counts waiters).
  wake_.notify_one();
}

void SendThread::drain_room() {
  uint64_t value;
  while (read(room_fd_, &value, sizeof value) > 0) {
  }
}

bool SendThread::empty() const {
  return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
}

uint64_t SendThread::finish(int64_t deadline_us) {
  if (!thread_.joinable()) return left_;
  deadline_us_.store(deadline_us, std::memory_order_relaxed);
  finishing_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
  return left_;
}

bool SendThread::send(Batch& batch, std::size_t* left) {
  std::size_t first = 0;
  while (first < batch.count) {
    const int n = sendmmsg(socket_fd_, batch.sends.data() + first, static_cast<unsigned>(batch.count - first),
                           MSG_NOSIGNAL);
    if (n > 0) {
      first += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
      // It cannot go at all (no route), as a lone sendto would fail.
      failures_.fetch_add(1, std::memory_order_relaxed);
      ++first;
      continue;
    }
    // No room: this thread waits for it, the ring fills meanwhile, and a
    // full ring makes the senders wait in their connections.
    if (finishing_.load(std::memory_order_acquire) &&
        plat::monotonic_us() >= deadline_us_.load(std::memory_order_relaxed)) {
      *left = batch.count - first;
      return false;
    }
    pollfd room{socket_fd_, POLLOUT, 0};
    poll(&room, 1, kRoomLookMs);
  }
  batch.count = 0;
  return true;
}

void SendThread::run() {
  for (;;) {
    const uint32_t woken = wake_.load(std::memory_order_acquire);
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) {
      if (finishing_.load(std::memory_order_acquire)) return;
      wake_.wait(woken, std::memory_order_acquire);
      continue;
    }
    std::size_t unsent = 0;
    if (!send((*batches_)[head % kBatches], &unsent)) {
      // Past the stop's deadline: what is left is counted, not sent.
      left_ += unsent;
      const uint32_t last = tail_.load(std::memory_order_acquire);
      for (uint32_t b = head + 1; b != last; ++b) left_ += (*batches_)[b % kBatches].count;
      return;
    }
    head_.store(head + 1, std::memory_order_seq_cst);
    // The service's thread found the ring full and waits: told once half of
    // it is free, so that it fills several batches for each wake, not one.
    if (room_wanted_.load(std::memory_order_seq_cst) &&
        tail_.load(std::memory_order_acquire) - (head + 1) <= kBatches / 2 &&
        room_wanted_.exchange(false, std::memory_order_acq_rel)) {
      const uint64_t one = 1;
      (void)!write(room_fd_, &one, sizeof one);
    }
  }
}

}  // namespace mailslotd
