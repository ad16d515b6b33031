// SPDX-License-Identifier: MIT
#include "intake.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mailslotd {
namespace {

// Datagrams taken with one receive call.
constexpr std::size_t kReceivedAtOnce = 32;

void drain(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

bool Intake::start(int socket_fd) {
  socket_fd_ = socket_fd;
  ready_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_fd_ < 0 || stop_fd_ < 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

void Intake::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
}

Intake::~Intake() {
  stop();
  for (int fd : {ready_fd_, stop_fd_})
    if (fd >= 0) close(fd);
}

void Intake::signal_ready() {
  const uint64_t one = 1;
  (void)!write(ready_fd_, &one, sizeof one);
}

void Intake::run() {
  std::array<iovec, kReceivedAtOnce> parts;
  std::array<mmsghdr, kReceivedAtOnce> headers;
  std::array<pollfd, 2> waited = {{{socket_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
  for (;;) {
    std::size_t first = 0, room = 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stopping_ || count_ < kCapacity; });
      if (stopping_) return;
      first = (head_ + count_) % kCapacity;
      // Free slots in a row, up to the end of the array.
      room = std::min({kCapacity - count_, kCapacity - first, kReceivedAtOnce});
    }
    for (std::size_t i = 0; i < room; ++i) {
      Datagram& slot = slots_[first + i];
      parts[i] = {slot.bytes.data(), slot.bytes.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &slot.from;
      headers[i].msg_hdr.msg_namelen = sizeof slot.from;
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's real one, also when larger.
    const int taken = recvmmsg(socket_fd_, headers.data(), static_cast<unsigned>(room), MSG_TRUNC | MSG_DONTWAIT,
                               nullptr);
    if (taken <= 0) {
      // Drained (EAGAIN), or an error that the socket reported and forgot
      // (an ICMP message for an earlier answer): wait for more.
      if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
        plat::sleep_ms(1);  // nothing the socket can say twice in a row may make this spin
      waited[0].revents = waited[1].revents = 0;
      if (poll(waited.data(), waited.size(), -1) < 0 && errno != EINTR) plat::sleep_ms(1);
      continue;
    }
    for (int i = 0; i < taken; ++i) {
      slots_[first + static_cast<std::size_t>(i)].length = headers[static_cast<std::size_t>(i)].msg_len;
      if (headers[static_cast<std::size_t>(i)].msg_hdr.msg_namelen != sizeof(sockaddr_in))
        slots_[first + static_cast<std::size_t>(i)].from = {};
    }
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = count_ == 0;
      count_ += static_cast<std::size_t>(taken);
    }
    if (was_empty) signal_ready();
  }
}

std::size_t Intake::take(std::span<Datagram> out) {
  std::size_t n = 0, first = 0;
  {
    std::lock_guard lock(mutex_);
    n = std::min(out.size(), count_);
    first = head_;
    if (n == 0) {
      drain(ready_fd_);
      return 0;
    }
  }
  // The slots taken are the intake's again only once they are given back below.
  for (std::size_t i = 0; i < n; ++i) {
    const Datagram& slot = slots_[(first + i) % kCapacity];
    Datagram& to = out[i];
    to.length = slot.length;
    to.from = slot.from;
    std::copy_n(slot.bytes.begin(), std::min(slot.length, slot.bytes.size()), to.bytes.begin());
  }
  {
    std::lock_guard lock(mutex_);
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
    // Readable stays readable while datagrams wait; the last one taken
    // clears it, and the thread sets it again with the next.
    if (count_ == 0) drain(ready_fd_);
  }
  room_.notify_one();
  return n;
}

}  // namespace mailslotd
