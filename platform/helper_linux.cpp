// SPDX-License-Identifier: MIT
// Helper processes: a copy of the running program that does one piece of
// work apart from it (the relay keeps its display work in one, so that a
// lost display connection ends only that work), joined to it by a message
// socket.
#include "platform.h"
#include "platform_internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {

pid_t helper_start(int* channel) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    set_last_error(kErrorNotEnoughMemory);
    return -1;
  }
  if (pid > 0) {
    ::close(ends[1]);
    *channel = ends[0];
    return pid;
  }
  // The helper holds nothing of its parent's but the standard descriptors
  // and its end of the socket: the parent's inboxes and windows must vanish
  // with the parent, not live on in its helper.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int own = ends[1];
  if (own != STDERR_FILENO + 1) {
    if (::dup3(own, STDERR_FILENO + 1, O_CLOEXEC) < 0) ::_exit(1);
    own = STDERR_FILENO + 1;
  }
  ::close_range(STDERR_FILENO + 2, ~0U, 0);
  *channel = own;
  return 0;
}

int helper_send(int channel, std::span<const std::byte> message) {
  const ssize_t n = detail::retry_interrupted(
      [&] { return ::send(channel, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n == static_cast<ssize_t>(message.size())) return 1;
  return n < 0 && (detail::would_block(errno) || errno == ENOBUFS) ? 0 : -1;
}

int helper_receive(int channel, std::span<std::byte> buffer, int timeout_ms) {
  pollfd readable{channel, POLLIN, 0};
  const int ready = detail::retry_interrupted([&] { return ::poll(&readable, 1, timeout_ms); });
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  const ssize_t n =
      detail::retry_interrupted([&] { return ::recv(channel, buffer.data(), buffer.size(), MSG_DONTWAIT); });
  if (n < 0) return detail::would_block(errno) ? 0 : -1;
  // An empty message never travels: zero bytes mean the other side is gone.
  return n == 0 ? -1 : static_cast<int>(n);
}

void helper_end(int channel, pid_t helper) {
  if (channel >= 0) ::close(channel);
  if (helper <= 0) return;
  ::kill(helper, SIGKILL);
  detail::retry_interrupted([&] { return ::waitpid(helper, nullptr, 0); });
}

}  // namespace plat
