// SPDX-License-Identifier: MIT
// The keyed service's submission socket: a local sequenced-packet socket at
// a path in the service's own runtime directory. When this machine's service holds
// a LAN key, every network write of a process goes to it instead of the
// network (the service stamps the sender's address and host name, tags the
// datagram and sends it); without such a service nothing changes. The
// service reads each request with the writer's credentials, which the kernel
// stamps (SCM_CREDENTIALS). Each process holds one connection; its requests
// wait in it as far as its send buffer allows, whatever net.unix.max_dgram_qlen
// says (which bounds a datagram socket's queue, 10 by default).
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <pthread.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {
namespace {

// A request: kind, then for a message the destination (address, broadcast
// flag, port), the name's length, the name and the data.
constexpr std::size_t kMessageHead = 9;

bool make_address(std::string_view path, sockaddr_un* out) {
  *out = {};
  out->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof out->sun_path) return false;
  std::memcpy(out->sun_path, path.data(), path.size());
  return true;
}

// A connection of this process to the service; -1 when no service listens
// there. pass_credentials: the service's answers carry its credentials.
int connect_service(bool pass_credentials) {
  sockaddr_un to;
  if (!make_address(mailslot_submit_path(), &to)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if ((pass_credentials && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The process's submission socket, and when it last failed to connect:
// looked for again at most once a second, so that a process on a machine
// without a keyed service pays nothing per send.
std::mutex submit_lock;
int submit_fd = -1;
int64_t submit_missing_us = -1;
constexpr int64_t kLookAgainUs = 1'000'000;

// Held across a fork, so that a child never inherits it locked by another
// thread; the forking thread, the child's only one, unlocks it there as in
// the parent (a mutex made anew over a locked one would be a second lock of
// it to a checker that follows locks by address).
bool forked_handler_set = [] {
  pthread_atfork([] { submit_lock.lock(); }, [] { submit_lock.unlock(); }, [] { submit_lock.unlock(); });
  return true;
}();

}  // namespace

std::string_view mailslot_submit_path() {
  auto value = env_value("KX_MAILSLOTD_SOCKET");
  return value && !value->empty() ? *value : std::string_view(kMailslotSubmitPath);
}

int mailslot_submit_listen(const char* path) {
  sockaddr_un address;
  if (!make_address(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  unlink(path);  // a socket left by an earlier run of the service
  // SO_PASSCRED before listen: the connections inherit it, so that even the
  // requests written before a connection is taken carry their credentials.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || chmod(path, 0666) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int mailslot_submit_accept(int listen_fd) {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

namespace {

void read_credentials(msghdr& header, MailslotSubmitter* who) {
  who->pid = 0;
  who->uid = static_cast<uint32_t>(-1);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      who->pid = credentials.pid;
      who->uid = credentials.uid;
    }
  }
}

}  // namespace

int32_t mailslot_submit_receive(int fd, std::span<std::byte> buffer, MailslotSubmitter* who) {
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(ucred))> control{};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  const ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
  if (n < 0) return -1;
  read_credentials(header, who);
  if (static_cast<std::size_t>(n) > buffer.size()) return static_cast<int32_t>(buffer.size()) + 1;
  return static_cast<int32_t>(n);
}

std::size_t mailslot_submit_receive_batch(int fd, std::span<MailslotRequest> out) {
  constexpr std::size_t kAtOnce = 32;
  using Control = std::array<std::byte, CMSG_SPACE(sizeof(ucred))>;
  alignas(cmsghdr) std::array<Control, kAtOnce> controls{};
  std::array<iovec, kAtOnce> parts;
  std::array<mmsghdr, kAtOnce> headers{};
  const std::size_t wanted = std::min(out.size(), kAtOnce);
  for (std::size_t i = 0; i < wanted; ++i) {
    parts[i] = {out[i].bytes.data(), out[i].bytes.size()};
    msghdr& h = headers[i].msg_hdr;
    h.msg_iov = &parts[i];
    h.msg_iovlen = 1;
    h.msg_control = controls[i].data();
    h.msg_controllen = controls[i].size();
  }
  // MSG_TRUNC: each length is the request's real one, also when larger.
  const int n = recvmmsg(fd, headers.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC,
                         nullptr);
  if (n <= 0) return 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    out[i].length = headers[i].msg_len;
    read_credentials(headers[i].msg_hdr, &out[i].who);
  }
  return static_cast<std::size_t>(n);
}

bool mailslot_submit_reply(int fd, std::span<const std::byte> data) {
  return send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::size_t mailslot_submit_decode(std::span<const std::byte> request, MailslotSubmitted* out) {
  if (request.size() < kMessageHead || request[0] != std::byte{'M'}) return 0;
  const std::size_t n = std::to_integer<std::size_t>(request[8]);
  if (n == 0 || kMessageHead + n > request.size()) return 0;
  std::memcpy(&out->address, request.data() + 1, 4);
  out->broadcast = request[5] != std::byte{0};
  std::memcpy(&out->port, request.data() + 6, 2);
  out->name = {reinterpret_cast<const char*>(request.data() + kMessageHead), n};
  out->data = request.subspan(kMessageHead + n);
  if (out->data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) return 0;
  return request.size();
}

int32_t mailslot_submit_service_pid(int timeout_ms) {
  const int fd = connect_service(true);
  if (fd < 0) return 0;
  const std::byte ask{'I'};
  int32_t pid = 0;
  if (send(fd, &ask, 1, MSG_NOSIGNAL) == 1) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, timeout_ms) == 1) {
      MailslotSubmitter who;
      std::array<std::byte, 8> answer;
      if (mailslot_submit_receive(fd, answer, &who) >= 1 && answer[0] == std::byte{'I'}) pid = who.pid;
    }
  }
  close(fd);
  return pid;
}

int mailslot_submit_probe() {
  const int fd = connect_service(false);
  if (fd < 0) return -1;
  std::array<std::byte, 3> ask{std::byte{'P'}};
  const uint16_t port = htons(mailslot_network_port());
  std::memcpy(ask.data() + 1, &port, 2);
  if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace detail {

// The longest a write waits for room in the keyed service's queue: a
// write's whole budget.
constexpr int kSubmitWaitMs = 2000;

void forget_submit_socket() {
  submit_fd = -1;
  submit_missing_us = -1;
}

bool submit_datagram(const MailslotTarget& target, std::span<const std::byte> data, uint16_t port, bool* sent) {
  std::lock_guard lock(submit_lock);
  if (submit_fd < 0) {
    const int64_t now = monotonic_us();
    if (submit_missing_us >= 0 && now - submit_missing_us < kLookAgainUs) return false;
    submit_fd = connect_service(false);
    if (submit_fd < 0) {
      submit_missing_us = now;
      return false;
    }
  }
  std::array<std::byte, kMessageHead + 255 + kMailslotNetworkMax> request;
  const std::size_t name_length = std::strlen(target.name);
  request[0] = std::byte{'M'};
  std::memcpy(request.data() + 1, &target.address, 4);
  request[5] = std::byte{target.broadcast ? uint8_t{1} : uint8_t{0}};
  std::memcpy(request.data() + 6, &port, 2);
  request[8] = static_cast<std::byte>(name_length);
  std::memcpy(request.data() + kMessageHead, target.name, name_length);
  std::memcpy(request.data() + kMessageHead + name_length, data.data(), data.size());
  const std::size_t length = kMessageHead + name_length + data.size();
  // The connection holds what the send buffer allows (about 270 requests at
  // the default 208 KiB): a burst waits for room, as a UDP send waits for its
  // send buffer, up to kSubmitWaitMs in all, rather than failing. The kernel
  // says there is room again once three quarters of it are free, so a
  // writer that waits is woken once for many requests.
  const int64_t give_up_us = monotonic_us() + int64_t{kSubmitWaitMs} * 1000;
  for (int attempt = 0; attempt < 2;) {
    if (send(submit_fd, request.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(length)) {
      *sent = true;
      return true;
    }
    const int error = errno;
    if (error == EAGAIN || error == EINTR) {
      const int64_t left_us = give_up_us - monotonic_us();
      pollfd room{submit_fd, POLLOUT, 0};
      if (left_us > 0 && (error == EINTR || poll(&room, 1, static_cast<int>((left_us + 999) / 1000)) >= 0)) continue;
      set_last_error(kErrorBusy);
      *sent = false;
      return true;
    }
    ++attempt;
    // The service went away (restarted): connect again once.
    close(submit_fd);
    submit_fd = connect_service(false);
    if (submit_fd < 0) {
      submit_missing_us = monotonic_us();
      return false;
    }
  }
  set_last_error(kErrorGenFailure);
  *sent = false;
  return true;
}

}  // namespace detail
}  // namespace plat
