// SPDX-License-Identifier: MIT
// Mailslots on Linux.
//
// A local inbox is a SOCK_SEQPACKET listener in the abstract socket
// namespace: the name exists once per network namespace and disappears with
// the process that holds the listener, so a crash leaves nothing behind.
// A writer connects, sends and closes: the listen backlog is the inbox's
// queue, which holds thousands of messages where a datagram socket would
// hold about ten. The reader keeps a connection after taking its message and
// closes it once the writer has ended it, so that a writer which keeps its
// connection (mailslot_write_kept, mailslot_kept_linux.cpp) sends its next
// message where one receive takes it. Such a writer sends on a connection
// only when the previous message there has been read, so every unread
// message still holds a place of the backlog or of the reader's table.
//
// A path naming another machine becomes one UDP datagram to that machine's
// mailslot service (tools/mailslotd), which delivers it into the local inbox.
#include "platform.h"
#include "platform_internal.h"
#include "mailslot_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {
namespace {

// ---------------------------------------------------------------------------
// Names and paths

// A name must fit the length byte of a network datagram.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kHostMax = 255;

constexpr std::string_view kAbstractPrefix = "kx-mailslot/";
// A local-only inbox holds a second name under this prefix (a bound datagram
// socket, its mark), which the network service looks for before delivering.
constexpr std::string_view kLocalOnlyPrefix = "kx-localbox/";
static_assert(kLocalOnlyPrefix.size() == kAbstractPrefix.size());
constexpr std::size_t kAbstractRoom = sizeof(sockaddr_un::sun_path) - 1;  // after the leading zero
// Names up to this length are used as they are. Longer ones become a prefix
// plus a hash that fills sun_path completely; the two forms then differ in
// address length and can never collide.
constexpr std::size_t kDirectNameMax = kAbstractRoom - kAbstractPrefix.size() - 1;
constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kHashedPrefixLength = kAbstractRoom - kAbstractPrefix.size() - 1 - kHashDigits;

using detail::ascii_lower;
using detail::fail_from_errno;
using detail::would_block;
using detail::equals_ignoring_case;
using detail::is_loopback;

struct ParsedPath {
  std::string_view host;
  std::string_view name;
};

// Splits "\\HOST\mailslot\NAME". The word "mailslot" ignores letter case;
// NAME is the whole rest and may itself contain backslashes.
bool parse_path(const char* path, ParsedPath* out) {
  if (!path) return false;
  std::string_view rest(path);
  if (!rest.starts_with("\\\\")) return false;
  rest.remove_prefix(2);
  std::size_t host_end = rest.find('\\');
  if (host_end == 0 || host_end == std::string_view::npos || host_end > kHostMax) return false;
  std::string_view host = rest.substr(0, host_end);
  rest.remove_prefix(host_end + 1);
  constexpr std::string_view kWord = "mailslot";
  if (rest.size() <= kWord.size() || !equals_ignoring_case(rest.substr(0, kWord.size()), kWord) ||
      rest[kWord.size()] != '\\')
    return false;
  std::string_view name = rest.substr(kWord.size() + 1);
  if (name.empty() || name.size() > kNameMax) return false;
  *out = {host, name};
  return true;
}

// Abstract socket address of an inbox name (or of its local-only mark);
// letter case is folded so that names compare without regard to it.
socklen_t inbox_address(std::string_view name, sockaddr_un* out, std::string_view prefix = kAbstractPrefix) {
  *out = {};
  out->sun_family = AF_UNIX;
  char* p = out->sun_path + 1;  // sun_path[0] == 0 selects the abstract namespace
  p = std::copy(prefix.begin(), prefix.end(), p);
  if (name.size() <= kDirectNameMax) {
    p = std::transform(name.begin(), name.end(), p, ascii_lower);
  } else {
    p = std::transform(name.begin(), name.begin() + kHashedPrefixLength, p, ascii_lower);
    *p++ = '#';
    uint64_t hash = detail::fnv1a64(name, true);
    for (int shift = 60; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(hash >> shift) & 0xF];
  }
  return static_cast<socklen_t>(p - reinterpret_cast<char*>(out));
}

bool address_is_this_machine(uint32_t address) {
  return is_loopback(address) || detail::is_interface_address(address);
}

// ---------------------------------------------------------------------------
// Network datagram: "KXMS", version, name length, name, data.

constexpr std::array<std::byte, 4> kDatagramMagic = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'},
                                                      std::byte{'S'}};
constexpr std::byte kDatagramVersion{1};
constexpr std::size_t kDatagramHeader = 6;
static_assert(kMailslotDatagramMax == kDatagramHeader + kNameMax + kMailslotNetworkMax);

std::size_t encode_datagram(std::string_view name, std::span<const std::byte> data,
                            std::span<std::byte, kMailslotDatagramMax> out) {
  auto p = std::copy(kDatagramMagic.begin(), kDatagramMagic.end(), out.begin());
  *p++ = kDatagramVersion;
  *p++ = static_cast<std::byte>(name.size());
  p = std::transform(name.begin(), name.end(), p, [](char c) { return static_cast<std::byte>(c); });
  p = std::copy(data.begin(), data.end(), p);
  return static_cast<std::size_t>(p - out.begin());
}

// ---------------------------------------------------------------------------
// Handle table

// A process holds at most 255 library inboxes plus a few of its own.
constexpr std::size_t kInboxSlots = 512;
// Writers live only for one write each; this bounds concurrent writes.
constexpr std::size_t kWriterSlots = 64;

struct InboxSlot {
  bool used = false;
  uint16_t generation = 0;
  detail::InboxConnections connections;
  int mark = -1;  // local-only inboxes: the bound datagram socket that marks them
};

struct WriterSlot {
  bool used = false;
  uint16_t generation = 0;
  // A write is under way outside the table's lock: the slot is not free
  // until it ends, even when its handle is closed meanwhile.
  bool busy = false;
  bool network = false;
  int fd = -1;  // local only: network writers share the process's one UDP socket
  // Local: the connection made by mailslot_open() carries the first message;
  // any further message on the same handle connects anew.
  bool connection_unused = false;
  sockaddr_un local{};
  socklen_t local_length = 0;
  // Network: destination and the inbox name the datagram carries.
  bool broadcast = false;
  sockaddr_in remote{};
  std::array<char, kNameMax> name{};
  std::size_t name_length = 0;
};

// Guards both tables. Sends and receives hold it only to find and update a
// slot, never while they wait on a socket, so writes of several threads run
// at once.
std::mutex table_mutex;
std::condition_variable writer_idle;  // a busy writer slot has ended its write
std::array<InboxSlot, kInboxSlots> inboxes;
std::array<WriterSlot, kWriterSlots> writers;
std::atomic<bool> loopback_is_remote{false};
// One UDP socket serves every network write of the process, made on first
// use and kept open: writers read it without the table's lock.
std::atomic<int> network_socket{-1};

int shared_network_socket() {
  int fd = network_socket.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  int expected = -1;
  if (network_socket.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) return fd;
  close(fd);  // another thread made it first
  return expected;
}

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
  slot.used = false;
  ++slot.generation;
}

// A busy slot's descriptor belongs to its write, which closes it.
void release_writer(WriterSlot& slot) {
  if (!slot.busy) close_descriptor(slot.fd);
  slot.used = false;
  ++slot.generation;
}

int32_t fail(int32_t code) {
  set_last_error(code);
  return -1;
}

// ---------------------------------------------------------------------------
// Local transport

}  // namespace

namespace detail {

// Connects without waiting: a full backlog is reported at once, not waited out.
int connect_inbox(const sockaddr_un& address, socklen_t length) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(kErrorGenFailure);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  const int error = errno;
  close(fd);
  return fail_from_errno(error);  // 2: nobody listens there, 170: its backlog is full
}

// Above this size the send buffer is raised so that one message always fits;
// smaller messages fit the default and skip the extra call.
constexpr std::size_t kDefaultSendFits = 16 * 1024;
// How long a send may wait for socket memory before it reports the queue busy.
constexpr int kSendWaitMs = 1000;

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

namespace {

using detail::connect_inbox;
using detail::send_local;

// ---------------------------------------------------------------------------
// Opening

// Host lookups happen before this, outside the lock: a resolver may take
// seconds. The connect, too, runs without the lock.
int32_t open_local(std::string_view name) {
  sockaddr_un local{};
  const socklen_t local_length = inbox_address(name, &local);
  int fd = connect_inbox(local, local_length);
  if (fd < 0) return -1;
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  WriterSlot* slot = free_slot<WriterSlot>(writers, &index);
  if (!slot) {
    close(fd);  // the reader drops a connection that carries nothing
    return fail(kErrorNotEnoughMemory);
  }
  slot->local = local;
  slot->local_length = local_length;
  slot->used = true;
  slot->network = false;
  slot->fd = fd;
  slot->connection_unused = true;
  return make_handle(kInboxSlots + index, slot->generation);
}

int32_t open_network(uint32_t address, std::string_view name, bool broadcast) {
  if (shared_network_socket() < 0) return fail(kErrorGenFailure);
  std::lock_guard lock(table_mutex);
  std::size_t index = 0;
  WriterSlot* slot = free_slot<WriterSlot>(writers, &index);
  if (!slot) return fail(kErrorNotEnoughMemory);
  slot->used = true;
  slot->network = true;
  slot->broadcast = broadcast;
  slot->fd = -1;
  slot->remote = {};
  slot->remote.sin_family = AF_INET;
  slot->remote.sin_port = htons(mailslot_network_port());
  slot->remote.sin_addr.s_addr = address;
  std::copy(name.begin(), name.end(), slot->name.begin());
  slot->name_length = name.size();
  return make_handle(kInboxSlots + index, slot->generation);
}

// Decides where a path leads, looking its host up at most once.
bool resolve_path(const ParsedPath& path, int timeout_ms, MailslotTarget* out) {
  *out = {};
  std::copy(path.name.begin(), path.name.end(), out->name);
  if (path.host == ".") return true;
  if (path.host == "*") {
    out->network = true;
    out->broadcast = true;
    return true;
  }
  std::array<char, kHostMax + 1> host{};
  std::copy(path.host.begin(), path.host.end(), host.begin());
  const bool loopback_remote = loopback_is_remote.load();
  uint32_t address = 0;
  in_addr literal{};
  if (inet_pton(AF_INET, host.data(), &literal) == 1) {
    address = literal.s_addr;
  } else {
    // The names of this machine need no resolver: confirmations to our own
    // host name, say, are written without a lookup.
    if (!loopback_remote && host_is_this_machine(host.data())) return true;
    if (!host_resolve_ipv4(host.data(), &address, timeout_ms)) {
      set_last_error(kErrorBadNetPath);
      return false;
    }
  }
  // An address of ours, or a name that resolves to one (a full domain name),
  // is this machine; the test seam sends loopback addresses out instead.
  if (loopback_remote ? !is_loopback(address) && detail::is_interface_address(address)
                      : address_is_this_machine(address))
    return true;
  out->network = true;
  out->address = address;
  return true;
}

int32_t open_target(const MailslotTarget& target) {
  std::string_view name(target.name);
  if (name.empty() || name.size() > kNameMax) return fail(kErrorInvalidParameter);
  return target.network ? open_network(target.address, name, target.broadcast) : open_local(name);
}

// One datagram to the broadcast address of each interface; it counts as
// sent when at least one interface took it.
bool broadcast_datagram(std::span<const std::byte> datagram, uint16_t port) {
  std::array<uint32_t, 16> addresses{};
  std::size_t count = detail::broadcast_addresses(addresses);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = addresses[i];
    any |= sendto(network_socket.load(std::memory_order_relaxed), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(datagram.size());
  }
  if (!any) set_last_error(count == 0 ? kErrorBadNetPath : kErrorGenFailure);
  return any;
}

bool write_network(const WriterSlot& writer, std::span<const std::byte> data) {
  if (data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  std::array<std::byte, kMailslotDatagramMax> datagram;
  std::size_t length = encode_datagram({writer.name.data(), writer.name_length}, data, datagram);
  if (writer.broadcast) return broadcast_datagram({datagram.data(), length}, writer.remote.sin_port);
  ssize_t sent = sendto(network_socket.load(std::memory_order_relaxed), datagram.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&writer.remote), sizeof writer.remote);
  if (sent == static_cast<ssize_t>(length)) return true;
  if (sent >= 0) set_last_error(kErrorGenFailure);
  else fail_from_errno(errno);  // 170: no socket memory, 53: no route
  return false;
}

bool write_local(WriterSlot& writer, std::span<const std::byte> data) {
  if (data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  if (!writer.connection_unused) {
    close_descriptor(writer.fd);
    writer.fd = connect_inbox(writer.local, writer.local_length);
    if (writer.fd < 0) return false;
  }
  writer.connection_unused = false;
  return send_local(writer.fd, data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations

namespace {

// Binds a socket of the given type to an abstract address; -1 on failure
// with the last error set (183 when the address is taken).
int bind_abstract(int type, const sockaddr_un& address, socklen_t length) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(kErrorGenFailure);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    close(fd);
    return fail_from_errno(error);  // 183 when the address is taken
  }
  return fd;
}

}  // namespace

int32_t mailslot_create(const char* path, bool local_only) {
  ParsedPath parsed;
  if (!parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter);
  sockaddr_un address;
  socklen_t length = 0;
  // The mark comes first, so that whenever the inbox exists it is marked.
  int mark = -1;
  if (local_only) {
    length = inbox_address(parsed.name, &address, kLocalOnlyPrefix);
    mark = bind_abstract(SOCK_DGRAM, address, length);
    if (mark < 0) return -1;
  }
  length = inbox_address(parsed.name, &address);
  int fd = bind_abstract(SOCK_SEQPACKET, address, length);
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

pid_t mailslot_owner_pid(const char* path) {
  ParsedPath parsed;
  if (!parse_path(path, &parsed) || parsed.host != ".") return fail(kErrorInvalidParameter);
  sockaddr_un address;
  const socklen_t length = inbox_address(parsed.name, &address);
  const int fd = connect_inbox(address, length);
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

bool mailslot_write_kept(const char* path, std::span<const std::byte> data, int32_t* written) {
  ParsedPath parsed;
  if (!parse_path(path, &parsed) || parsed.host != "." || data.size() > static_cast<std::size_t>(kMailslotLocalMax)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  sockaddr_un address;
  const socklen_t length = inbox_address(parsed.name, &address);
  std::lock_guard lock(table_mutex);
  if (data.empty()) {
    // Nothing to send: the inbox only has to be there, as for an open.
    const int fd = connect_inbox(address, length);
    if (fd < 0) return false;
    close(fd);
  } else if (!detail::write_kept(address, length, data)) {
    return false;
  }
  if (written) *written = static_cast<int32_t>(data.size());
  return true;
}

int32_t mailslot_open(const char* path) {
  MailslotTarget target;
  if (!mailslot_resolve(path, &target)) return -1;
  return open_target(target);
}

bool mailslot_resolve(const char* path, MailslotTarget* target, int timeout_ms) {
  ParsedPath parsed;
  if (!target || !parse_path(path, &parsed)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return resolve_path(parsed, timeout_ms, target);
}

int32_t mailslot_open_target(const MailslotTarget& target) { return open_target(target); }

int32_t mailslot_open_delivery(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return fail(kErrorInvalidParameter);
  // Connected first, then the mark looked for: an inbox is marked before it
  // exists and until it is gone, so an inbox that took the connection and
  // has no mark now is not local-only. A refused connection carries nothing,
  // and its reader drops it as a writer that closed without sending.
  int32_t writer = open_local(name);
  if (writer <= 0) return writer;
  // A local-only inbox's mark is a bound datagram socket: connecting to it
  // succeeds only while it exists.
  sockaddr_un mark;
  socklen_t length = inbox_address(name, &mark, kLocalOnlyPrefix);
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool marked = probe < 0 || connect(probe, reinterpret_cast<const sockaddr*>(&mark), length) == 0;
  if (probe >= 0) close(probe);
  if (!marked) return writer;
  mailslot_close(writer);
  return fail(probe < 0 ? kErrorGenFailure : kErrorAccessDenied);
}

// The write runs on a copy of the slot, outside the lock; the slot stays busy
// meanwhile. Writes on one handle take turns; a close during a write leaves
// the descriptor to the write, which closes it at its end.
bool mailslot_write(int32_t writer, std::span<const std::byte> data, int32_t* written) {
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

  const bool ok = work.network ? write_network(work, data) : write_local(work, data);
  const int32_t error = last_error();

  lock.lock();
  slot->busy = false;
  if (slot->used && slot->generation == work.generation) {
    slot->fd = work.fd;
    slot->connection_unused = work.connection_unused;
  } else {
    close_descriptor(work.fd);  // closed while it wrote
  }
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
  if (!detail::read_inbox(slot->connections, buffer, &taken)) return false;
  if (count) *count = taken;
  return true;
}

std::optional<int> mailslot_arrival_descriptor(int32_t inbox) {
  std::lock_guard lock(table_mutex);
  InboxSlot* slot = find_inbox(inbox);
  if (slot == nullptr) return std::nullopt;
  // The listener does not watch the connections accepted earlier; while one
  // is open, only reading tells. Those that their writers ended after their
  // message (one per one-shot writer) are let go first.
  if (!detail::let_ended_go(slot->connections)) return std::nullopt;
  return slot->connections.listener;
}

uint16_t mailslot_network_port() {
  auto value = env_value("KX_MAILSLOT_PORT");
  if (!value) return kMailslotDefaultPort;
  unsigned port = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
  if (error != std::errc{} || end != value->data() + value->size() || port == 0 || port > 65535)
    return kMailslotDefaultPort;
  return static_cast<uint16_t>(port);
}

void mailslot_set_loopback_is_remote(bool remote) { loopback_is_remote.store(remote); }

DatagramFault mailslot_datagram_decode(std::span<const std::byte> datagram, MailslotDatagram* out) {
  if (datagram.size() < kDatagramHeader || !std::equal(kDatagramMagic.begin(), kDatagramMagic.end(), datagram.begin()) ||
      datagram[4] != kDatagramVersion)
    return DatagramFault::malformed;
  std::size_t name_length = std::to_integer<std::size_t>(datagram[5]);
  if (name_length == 0 || kDatagramHeader + name_length > datagram.size()) return DatagramFault::malformed;
  auto name_bytes = datagram.subspan(kDatagramHeader, name_length);
  // A zero byte cannot travel in a path, so a name holding one is not ours.
  if (std::find(name_bytes.begin(), name_bytes.end(), std::byte{0}) != name_bytes.end())
    return DatagramFault::malformed;
  auto data = datagram.subspan(kDatagramHeader + name_length);
  if (data.size() > static_cast<std::size_t>(kMailslotNetworkMax)) return DatagramFault::too_large;
  *out = {{reinterpret_cast<const char*>(name_bytes.data()), name_length}, data};
  return DatagramFault::none;
}

}  // namespace plat
