// SPDX-License-Identifier: MIT
// Kept connections to local inboxes.
//
// A writer that sends to the same inbox again and again (a relay forwarding
// into its application's inbox) keeps its connection, so that the reader
// takes each message with one receive instead of accept, receive and close.
// A kept connection carries at most one unread message: when the previous
// one is still unread, the next goes on a fresh connection, which is kept in
// its place. The inbox's queue is thus still its listen backlog, and a full
// queue is reported as it is to any other writer. The old connection's
// unread message stays readable after the writer has closed it; the reader
// takes it before the newer connection's, which it accepts later.
#include "mailslot_internal.h"
#include "platform.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace detail {
namespace {

// A process writes to few inboxes this way: a relay to one.
constexpr std::size_t kKeptMax = 4;

struct Kept {
  int fd = -1;
  InboxAddress inbox;
  uint64_t last_use = 0;
};

std::mutex kept_mutex;
std::array<Kept, kKeptMax> kept;
uint64_t use_clock = 0;

bool same_address(const Kept& entry, const InboxAddress& inbox) {
  return entry.fd >= 0 && entry.inbox.length == inbox.length &&
         std::memcmp(&entry.inbox.address, &inbox.address, inbox.length) == 0;
}

// The entry of an address, or the one to use for it: a free one, else the
// least recently used, whose connection is closed.
Kept& entry_for(const InboxAddress& inbox) {
  Kept* oldest = &kept[0];
  for (Kept& entry : kept) {
    if (same_address(entry, inbox)) return entry;
    if (entry.fd < 0 || (oldest->fd >= 0 && entry.last_use < oldest->last_use)) oldest = &entry;
  }
  if (oldest->fd >= 0) close(oldest->fd);
  *oldest = {};
  oldest->inbox = inbox;
  return *oldest;
}

void forget(Kept& entry) {
  if (entry.fd >= 0) close(entry.fd);
  entry = {};
}

// Bytes sent on a connection that its reader has not taken yet; -1 when the
// kernel cannot tell.
int unread_bytes(int fd) {
  int unread = 0;
  return ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// A message on a connection of its own, which is then kept.
// The old connection is closed once the fresh one is made and before the
// message is sent on it: its unread message stays the reader's, and a reader
// that finds it ended with that message left knows that it is older than
// anything on the fresh one.
bool write_fresh(Kept& entry, std::span<const std::byte> data) {
  // Ended before the fresh one exists, so that a reader which accepts the
  // fresh one already sees the old one ended with its message left.
  if (entry.fd >= 0) shutdown(entry.fd, SHUT_WR);
  const int fd = connect_inbox(entry.inbox);
  if (fd < 0) return false;
  if (entry.fd >= 0) close(entry.fd);
  entry.fd = -1;
  if (!send_local(fd, data)) {
    const int32_t error = last_error();
    close(fd);
    set_last_error(error);
    return false;
  }
  entry.fd = fd;
  return true;
}

}  // namespace

bool write_kept(const InboxAddress& inbox, std::span<const std::byte> data) {
  Kept& entry = entry_for(inbox);
  entry.last_use = ++use_clock;
  if (entry.fd >= 0) {
    // Queued behind an unread message, this one would bypass the inbox's
    // queue and its limit.
    if (unread_bytes(entry.fd) != 0) {
      if (write_fresh(entry, data)) return true;
      // Busy: the old connection, ended, and its message stay. Gone:
      // so is the inbox.
      if (last_error() != kErrorBusy) forget(entry);
      return false;
    }
    if (send_local(entry.fd, data)) return true;
    // The reader closed it: the inbox is gone or new, or its reader let an
    // idle connection go. One fresh connection tells which.
    if (last_error() != kErrorFileNotFound) return false;
    close(entry.fd);
    entry.fd = -1;
  }
  if (write_fresh(entry, data)) return true;
  const int32_t error = last_error();
  forget(entry);
  set_last_error(error);
  return false;
}

}  // namespace detail

bool mailslot_send_kept(std::string_view name, std::span<const std::byte> data, int32_t* written) {
  if (name.empty() || name.size() > detail::kMailslotNameMax || data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const detail::InboxAddress inbox = detail::inbox_address(name);
  std::lock_guard lock(detail::kept_mutex);
  if (data.empty()) {
    // Nothing to send: the inbox only has to be there, as for an open.
    const int fd = detail::connect_inbox(inbox);
    if (fd < 0) return false;
    close(fd);
  } else if (!detail::write_kept(inbox, data)) {
    return false;
  }
  if (written) *written = static_cast<int32_t>(data.size());
  return true;
}

}  // namespace plat
