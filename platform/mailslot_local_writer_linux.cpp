// SPDX-License-Identifier: MIT
// Writing into an inbox of this machine.
//
// A writer connects, sends and closes: the listen backlog is the inbox's
// queue, which holds thousands of messages where a datagram socket would
// hold about ten, and a connection made at the moment of the write takes its
// place in that queue behind every message written before it. A writer never
// waits for the reader: a full queue is reported at once (170), and a send
// waits at most a second for socket memory.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace detail {
namespace {

// Above this size the send buffer is raised so that one message always fits;
// smaller messages fit the default and skip the extra call.
constexpr std::size_t kDefaultSendFits = 16 * 1024;
// How long a send may wait for socket memory before it reports the queue busy.
constexpr int kSendWaitMs = 1000;

}  // namespace

// Connects without waiting: a full backlog is reported at once, not waited out.
int connect_inbox(const InboxAddress& inbox) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_from_errno(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&inbox.address), inbox.length) == 0) return fd;
  const int error = errno;
  close(fd);
  return fail_from_errno(error);  // 2: nobody listens there, 170: its backlog is full
}

bool send_local(int fd, std::span<const std::byte> data) {
  if (data.empty()) return true;  // the reader drops a connection without data
  if (data.size() > kDefaultSendFits) {
    int size = 2 * kMailslotLocalMax;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(data.size())) return true;
    if (sent >= 0) break;  // a seqpacket send is all or nothing; treat anything else as failure
    if (errno == EINTR) continue;
    if (!would_block(errno)) {
      fail_from_errno(errno);  // 2 when the reader has closed the connection
      return false;
    }
    if (attempt == 1) break;  // waited once already
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, kSendWaitMs) <= 0) break;
  }
  set_last_error(kErrorBusy);
  return false;
}

}  // namespace detail

MailslotSent mailslot_send_to(const MailslotTarget& target, std::span<const std::byte> data, int32_t* written) {
  const std::string_view name(target.name);
  if (name.empty() || name.size() > detail::kMailslotNameMax) {
    set_last_error(kErrorInvalidParameter);
    return MailslotSent::not_opened;
  }
  bool sent = false;
  if (target.network) {
    if (detail::network_socket() < 0) return MailslotSent::not_opened;
    sent = detail::send_datagram(target, data);
  } else {
    const int fd = detail::connect_inbox(detail::inbox_address(name));
    if (fd < 0) return MailslotSent::not_opened;
    if (data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
      set_last_error(kErrorInvalidParameter);
    } else {
      sent = detail::send_local(fd, data);
    }
    close(fd);
  }
  if (!sent) return MailslotSent::not_sent;
  if (written) *written = static_cast<int32_t>(data.size());
  return MailslotSent::sent;
}

}  // namespace plat
