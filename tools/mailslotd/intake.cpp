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

// How long the thread, finding the socket empty while the service is busy,
// waits for datagrams before it looks again whether the service still is.
constexpr int kBusyLookMs = 1;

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
      taking_.store(false, std::memory_order_release);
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
  if (signalled_) return;
  signalled_ = true;
  const uint64_t one = 1;
  (void)!write(ready_fd_, &one, sizeof one);
}

void Intake::step_in() {
  if (taking_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    taking_.store(true, std::memory_order_release);
  }
  room_.notify_one();
}

bool Intake::give_back() {
  if (busy_.load(std::memory_order_acquire) || count_ > 0) return false;
  taking_.store(false, std::memory_order_release);
  // The service may be waiting without the socket: it looks again.
  signal_ready();
  return true;
}

int Intake::receive(int socket_fd, std::span<Datagram> into) {
  std::array<iovec, kReceivedAtOnce> parts;
  std::array<mmsghdr, kReceivedAtOnce> headers;
  const std::size_t count = std::min(into.size(), kReceivedAtOnce);
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {into[i].bytes.data(), into[i].bytes.size()};
    headers[i] = {};
    headers[i].msg_hdr.msg_name = &into[i].from;
    headers[i].msg_hdr.msg_namelen = sizeof into[i].from;
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's real one, also when larger.
  const int taken = recvmmsg(socket_fd, headers.data(), static_cast<unsigned>(count), MSG_TRUNC | MSG_DONTWAIT,
                             nullptr);
  for (int i = 0; i < taken; ++i) {
    const auto n = static_cast<std::size_t>(i);
    into[n].length = headers[n].msg_len;
    if (headers[n].msg_hdr.msg_namelen != sizeof(sockaddr_in)) into[n].from = {};
  }
  return taken;
}

void Intake::run() {
  std::array<pollfd, 2> waited = {{{socket_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
  for (;;) {
    std::size_t first = 0, room = 0;
    {
      std::unique_lock lock(mutex_);
      // Parked while the service takes from the socket itself.
      room_.wait(lock, [&] { return stopping_ || (taking_.load(std::memory_order_relaxed) && count_ < kCapacity); });
      if (stopping_) return;
      first = (head_ + count_) % kCapacity;
      // Free slots in a row, up to the end of the array.
      room = std::min({kCapacity - count_, kCapacity - first, kReceivedAtOnce});
    }
    const int taken = receive(socket_fd_, std::span(slots_).subspan(first, room));
    if (taken <= 0) {
      // Drained (EAGAIN), or an error that the socket reported and forgot
      // (an ICMP message for an earlier answer): wait for more.
      if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
        plat::sleep_ms(1);  // nothing the socket can say twice in a row may make this spin
      {
        std::lock_guard lock(mutex_);
        if (give_back()) continue;
      }
      // The service is busy (a delivery may wait for its reader): what comes
      // meanwhile is taken at once.
      waited[0].revents = waited[1].revents = 0;
      if (poll(waited.data(), waited.size(), kBusyLookMs) < 0 && errno != EINTR) plat::sleep_ms(1);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      count_ += static_cast<std::size_t>(taken);
      signal_ready();
    }
  }
}

std::size_t Intake::take(std::span<Datagram> out) {
  std::size_t n = 0, first = 0;
  {
    std::lock_guard lock(mutex_);
    n = std::min(out.size(), count_);
    first = head_;
    if (n == 0) {
      if (signalled_) drain(ready_fd_);
      signalled_ = false;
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
    if (count_ == 0 && signalled_) {
      drain(ready_fd_);
      signalled_ = false;
    }
  }
  room_.notify_one();
  return n;
}

}  // namespace mailslotd
