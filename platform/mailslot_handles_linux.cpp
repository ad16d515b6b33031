// SPDX-License-Identifier: MIT
// The mailslot handle table: the process's inboxes and its writer handles.
//
// An inbox's reader keeps a connection after taking its message and closes
// it once the writer has ended it (mailslot_reader_linux.cpp), so that a
// writer which keeps its connection (mailslot_kept_linux.cpp) sends its next
// message where one receive takes it.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

using detail::fail_from_errno;
using detail::InboxAddress;

// A process holds at most 255 library inboxes plus a few of its own.
constexpr std::size_t kInboxSlots = 512;
// Most writers live for one write; a handle that is not writing holds no
// descriptor, so a process may keep many open.
constexpr std::size_t kWriterSlots = 256;

struct InboxSlot {
  bool used = false;
  uint16_t generation = 0;
  detail::InboxConnections connections;
  int mark = -1;  // local-only inboxes: the bound datagram socket that marks them
  // A private inbox: the reading side of its connection (no listener then).
  int direct = -1;
};

struct WriterSlot {
  bool used = false;
  uint16_t generation = 0;
  // A write is under way outside the table's lock: the slot is not free
  // until it ends, even when its handle is closed meanwhile.
  bool busy = false;
  MailslotTarget target;
  // Local: a message connects when it is written, so that it takes its place
  // in the inbox's queue then, and the connection is closed after it: a
  // handle that is not writing holds nothing of its inbox's.
  InboxAddress local;
  // The writing side of a private inbox's connection, owned by the slot.
  int direct = -1;
};

// Guards both tables. Sends and receives hold it only to find and update a
// slot, never while they wait on a socket, so writes of several threads run
// at once.
std::mutex table_mutex;
std::condition_variable writer_idle;  // a busy writer slot has ended its write
std::array<InboxSlot, kInboxSlots> inboxes;
std::array<WriterSlot, kWriterSlots> writers;

// Handle = generation << 16 | (index + 1); a closed slot's old handle stays
// unknown when the slot is used again. Inboxes take the low indexes.
constexpr int32_t kGenerationMask = 0x3FFF;

int32_t make_handle(std::size_t index, uint16_t generation) {
  return static_cast<int32_t>((generation & kGenerationMask) << 16) | static_cast<int32_t>(index + 1);
}

template <typename Slot>
Slot* find_slot(std::span<Slot> slots, std::size_t first_index, int32_t handle) {
  if (handle <= 0) return nullptr;
  std::size_t index = static_cast<std::size_t>(handle & 0xFFFF);
  if (index == 0 || index - 1 < first_index || index - 1 >= first_index + slots.size()) return nullptr;
  Slot& slot = slots[index - 1 - first_index];
  if (!slot.used || (slot.generation & kGenerationMask) != ((handle >> 16) & kGenerationMask)) return nullptr;
  return &slot;
}

InboxSlot* find_inbox(int32_t handle) { return find_slot<InboxSlot>(inboxes, 0, handle); }
WriterSlot* find_writer(int32_t handle) { return find_slot<WriterSlot>(writers, kInboxSlots, handle); }

bool slot_free(const InboxSlot& slot) { return !slot.used; }
bool slot_free(const WriterSlot& slot) { return !slot.used && !slot.busy; }

template <typename Slot>
Slot* free_slot(std::span<Slot> slots, std::size_t* index) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slot_free(slots[i])) {
      *index = i;
      return &slots[i];
    }
  }
  return nullptr;
}

void close_descriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void release_inbox(InboxSlot& slot) {
  detail::close_inbox(slot.connections);
  close_descriptor(slot.mark);  // after the listener: a live inbox is never unmarked
  close_descriptor(slot.direct);
  slot.used = false;
  ++slot.generation;
}

void release_writer(WriterSlot& slot) {
  close_descriptor(slot.direct);
  slot.used = false;
  ++slot.generation;
}

int32_t fail(int32_t code) {
  set_last_error(code);
  return -1;
}

// Binds a socket of the given type to an abstract address; -1 on failure
// with the last error set (183 when the address is taken).
int bind_abstract(int type, const InboxAddress& at) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_from_errno(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0) {
    const int error = errno;
    close(fd);
    return fail_from_errno(error);  // 183 when the address is taken
  }
  return fd;
}

// Host lookups happen before this, outside the lock: a resolver may take
// seconds. A local writer connects when it writes.
int32_t open_target(const MailslotTarget& target) {
  const std::string_view name(target.name);
  if (name.empty() || name.size() > detail::kMailslotNameMax) return fail(kErrorInvalidParameter);
  InboxAddress local;
  if (target.network) {
    if (detail::network_socket() < 0) return -1;
  } else {
    local = detail::inbox_address(name);
  }
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  WriterSlot* slot = free_slot<WriterSlot>(writers, &index);
  if (!slot) return fail(kErrorNotEnoughMemory);
  slot->local = local;
  slot->used = true;
  slot->target = target;
  return make_handle(kInboxSlots + index, slot->generation);
}

bool send_local_handle(const WriterSlot& writer, std::span<const std::byte> data) {
  if (data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  int fd = detail::connect_inbox(writer.local);
  if (fd < 0) return false;
  const bool sent = detail::send_local(fd, data);
  close_descriptor(fd);
  return sent;
}

// Whether a descriptor is a local SOCK_SEQPACKET socket, listening or not.
bool is_seqpacket(int fd, bool listening) {
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) return false;
  size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_SEQPACKET) return false;
  size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0) return false;
  return (value != 0) == listening;
}

// A slot for an inbox; with the lock held. Null (8) when the table is full.
InboxSlot* take_inbox_slot(std::size_t* index) {
  InboxSlot* slot = free_slot<InboxSlot>(inboxes, index);
  if (!slot) {
    set_last_error(kErrorNotEnoughMemory);
    return nullptr;
  }
  slot->used = true;
  slot->connections = {};
  return slot;
}

// One message from a private inbox's connection, without waiting: the
// writer's messages in the order it sent them.
bool read_direct(int fd, std::span<std::byte> buffer, int32_t* count) {
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  const ssize_t n = detail::retry_interrupted([&] { return recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (n < 0 && !detail::would_block(errno)) return fail_from_errno(errno) == 0;
  if (n <= 0) {  // nothing waits; 0: the writing side has gone (never while we hold it too)
    set_last_error(kErrorSemTimeout);
    return false;
  }
  if (header.msg_flags & MSG_TRUNC) {
    set_last_error(kErrorInsufficientBuffer);
    return false;
  }
  *count = static_cast<int32_t>(n);
  return true;
}

// One message into a private inbox, never waiting.
bool send_direct(int fd, std::span<const std::byte> data) {
  if (data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const ssize_t n =
      detail::retry_interrupted([&] { return send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n == static_cast<ssize_t>(data.size())) return true;
  if (n < 0 && detail::would_block(errno)) {
    set_last_error(kErrorBusy);
  } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
    set_last_error(kErrorFileNotFound);
  } else {
    fail_from_errno(n < 0 ? errno : EIO);
  }
  return false;
}

// Room for this many of the largest messages in a private inbox's queue.
constexpr int kPrivateQueueMessages = 8;

}  // namespace

bool mailslot_hold(const char* path, HeldInbox* held) {
  *held = {};
  detail::ParsedPath parsed;
  if (!detail::parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter) == 0;
  int custody[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, custody) != 0)
    return fail_from_errno(errno) == 0;
  const int fd = bind_abstract(SOCK_SEQPACKET, detail::inbox_address(parsed.name));
  if (fd < 0 || listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) {
      close(fd);
      set_last_error(kErrorGenFailure);
    }
    close(custody[0]);
    close(custody[1]);
    return false;
  }
  *held = {fd, custody[0], custody[1]};
  return true;
}

void mailslot_release(HeldInbox* held) {
  close_descriptor(held->listener);
  close_descriptor(held->custody_send);
  close_descriptor(held->custody_take);
}

bool mailslot_refuse_writers(int32_t inbox) {
  std::lock_guard lock(table_mutex);
  InboxSlot* slot = find_inbox(inbox);
  if (slot == nullptr || slot->connections.listener < 0) return fail(kErrorInvalidHandle) == 0;
  // A listener whose reading side is shut refuses connections; its name
  // stays bound for as long as any process holds it.
  return shutdown(slot->connections.listener, SHUT_RD) == 0 || fail_from_errno(errno) == 0;
}

bool mailslot_create_private(PrivateInbox* out) {
  *out = {};
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
    return fail_from_errno(errno) == 0;
  // The writer's socket memory is the queue. The kernel caps what we ask
  // for at its limit for unprivileged sockets; what it grants is enough for
  // the relay, which forwards one message per acknowledgement.
  const int room = kPrivateQueueMessages * (kMailslotLocalMax + 1024);
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  InboxSlot* slot = take_inbox_slot(&index);
  if (!slot) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  slot->direct = ends[0];
  *out = {make_handle(index, slot->generation), ends[1]};
  return true;
}

int32_t mailslot_adopt_writer(int connection) {
  if (connection < 0 || !is_seqpacket(connection, false)) return fail(kErrorInvalidParameter);
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  WriterSlot* slot = free_slot<WriterSlot>(writers, &index);
  if (!slot) return fail(kErrorNotEnoughMemory);
  slot->target = {};
  slot->local = {};
  slot->used = true;
  slot->direct = connection;
  return make_handle(kInboxSlots + index, slot->generation);
}

int32_t mailslot_unread_bytes(int32_t writer) {
  std::lock_guard lock(table_mutex);
  const WriterSlot* slot = find_writer(writer);
  if (slot == nullptr || slot->direct < 0) return fail(kErrorInvalidHandle);
  int unread = 0;
  if (ioctl(slot->direct, SIOCOUTQ, &unread) != 0) return fail_from_errno(errno);
  return unread;
}

int mailslot_reader_gone_descriptor(int32_t writer) {
  std::lock_guard lock(table_mutex);
  const WriterSlot* slot = find_writer(writer);
  if (slot == nullptr || slot->direct < 0) return fail(kErrorInvalidHandle);
  // Nothing is ever sent to the writing side: it turns readable (end of
  // file) only once the reader's side is closed.
  return slot->direct;
}

int mailslot_claim(const char* path) {
  detail::ParsedPath parsed;
  if (!detail::parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter);
  return bind_abstract(SOCK_SEQPACKET, detail::inbox_address(parsed.name));
}

int32_t mailslot_create(const char* path, bool local_only) {
  detail::ParsedPath parsed;
  if (!detail::parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter);
  // The mark comes first, so that whenever the inbox exists it is marked.
  int mark = -1;
  if (local_only) {
    mark = bind_abstract(SOCK_DGRAM, detail::local_only_mark_address(parsed.name));
    if (mark < 0) return -1;
  }
  int fd = bind_abstract(SOCK_SEQPACKET, detail::inbox_address(parsed.name));
  if (fd < 0 || listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) {
      close(fd);
      set_last_error(kErrorGenFailure);
    }
    if (mark >= 0) close(mark);
    return -1;
  }
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  InboxSlot* slot = free_slot<InboxSlot>(inboxes, &index);
  if (!slot) {
    close(fd);
    if (mark >= 0) close(mark);
    return fail(kErrorNotEnoughMemory);
  }
  slot->used = true;
  slot->connections = {};
  slot->connections.listener = fd;
  slot->mark = mark;
  return make_handle(index, slot->generation);
}

namespace {

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

bool is_seqpacket_unix(int fd) {
  return fd >= 0 && socket_option(fd, SO_DOMAIN) == AF_UNIX && socket_option(fd, SO_TYPE) == SOCK_SEQPACKET;
}

// Inherited descriptors come without close-on-exec; the reader never waits
// on the listener (the custody ends are used with MSG_DONTWAIT).
bool make_own(int fd, bool nonblocking) {
  const int flags = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && flags >= 0 &&
         (!nonblocking || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

}  // namespace

int32_t mailslot_adopt(int listener, int custody_send, int custody_take) {
  const bool custody = custody_send >= 0 || custody_take >= 0;
  if (!is_seqpacket_unix(listener) || socket_option(listener, SO_ACCEPTCONN) != 1) return fail(kErrorInvalidParameter);
  if (custody && (!is_seqpacket_unix(custody_send) || !is_seqpacket_unix(custody_take) ||
                  custody_send == custody_take || custody_send == listener || custody_take == listener))
    return fail(kErrorInvalidParameter);
  if (!make_own(listener, true) || (custody && (!make_own(custody_send, false) || !make_own(custody_take, false))))
    return fail_from_errno(errno);
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  InboxSlot* slot = free_slot<InboxSlot>(inboxes, &index);
  if (!slot) return fail(kErrorNotEnoughMemory);
  detail::InboxConnections connections;
  connections.listener = listener;
  connections.custody_send = custody ? custody_send : -1;
  connections.custody_take = custody ? custody_take : -1;
  if (!detail::adopt_custody(connections)) {
    for (std::size_t i = 0; i < connections.pending_count; ++i) close(connections.pending[i].fd);
    return -1;
  }
  slot->used = true;
  slot->connections = connections;
  slot->mark = -1;
  return make_handle(index, slot->generation);
}

pid_t mailslot_owner_pid(const char* path) {
  detail::ParsedPath parsed;
  if (!detail::parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter);
  const int fd = detail::connect_inbox(detail::inbox_address(parsed.name));
  if (fd < 0) return -1;
  // The listener's credentials, as of its listen(): the inbox's creator.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
  close(fd);
  if (!known || credentials.pid <= 0) return fail(kErrorGenFailure);
  return credentials.pid;
}

bool mailslot_close(int32_t handle) {
  std::lock_guard lock(table_mutex);
  if (InboxSlot* inbox = find_inbox(handle)) {
    release_inbox(*inbox);
    return true;
  }
  if (WriterSlot* writer = find_writer(handle)) {
    release_writer(*writer);
    return true;
  }
  set_last_error(kErrorInvalidHandle);
  return false;
}

int32_t mailslot_open(const char* path) {
  MailslotTarget target;
  if (!mailslot_resolve(path, &target)) return -1;
  return open_target(target);
}

// The write runs on a copy of the slot, outside the lock; the slot stays busy
// meanwhile, so that it is not given to another open before the write ends.
// Writes on one handle take turns.
bool mailslot_send(int32_t writer, std::span<const std::byte> data, int32_t* written) {
  std::unique_lock lock(table_mutex);
  WriterSlot* slot = nullptr;
  for (;;) {
    slot = find_writer(writer);
    if (!slot) {
      set_last_error(kErrorInvalidHandle);
      return false;
    }
    if (!slot->busy) break;
    writer_idle.wait(lock);
  }
  slot->busy = true;
  WriterSlot work = *slot;
  lock.unlock();

  const bool ok = work.direct >= 0       ? send_direct(work.direct, data)
                  : work.target.network ? detail::send_datagram(work.target, data)
                                        : send_local_handle(work, data);
  const int32_t error = last_error();

  lock.lock();
  slot->busy = false;
  lock.unlock();
  writer_idle.notify_all();
  set_last_error(error);
  if (ok && written) *written = static_cast<int32_t>(data.size());
  return ok;
}

bool mailslot_read(int32_t inbox, std::span<std::byte> buffer, int32_t* count) {
  std::lock_guard lock(table_mutex);
  InboxSlot* slot = find_inbox(inbox);
  if (!slot) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  int32_t taken = 0;
  if (slot->direct >= 0 ? !read_direct(slot->direct, buffer, &taken)
                        : !detail::read_inbox(slot->connections, buffer, &taken))
    return false;
  if (count) *count = taken;
  return true;
}

std::optional<int> mailslot_arrival_descriptor(int32_t inbox) {
  std::lock_guard lock(table_mutex);
  InboxSlot* slot = find_inbox(inbox);
  if (slot == nullptr) return std::nullopt;
  if (slot->direct >= 0) return slot->direct;
  const int arrival = detail::arrival_descriptor(slot->connections);
  if (arrival >= 0) return arrival;
  // Without the set the listener does not watch the connections accepted
  // earlier; while one is open, only reading tells. Those that their writers
  // ended after their message (one per one-shot writer) are let go first.
  if (!detail::let_ended_go(slot->connections)) return std::nullopt;
  return slot->connections.listener;
}

}  // namespace plat
