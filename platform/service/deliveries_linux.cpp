// SPDX-License-Identifier: MIT
// Deliveries of the network service into this machine's inboxes, on kept
// connections.
//
// The service writes every datagram it receives into a local inbox, most of
// them into the few inboxes of the relays that take network traffic. A
// connection per datagram costs a socket, a connect and a close, and the
// local-only mark would cost as much again; instead the service keeps one
// connection per inbox, as the relay does for its application's inbox
// (platform/mailslot_kept_linux.cpp), and looks for the mark only when it connects.
//
// A fresh connection carries one unread message, as the relay's does: while
// it waits in the inbox's backlog, the next goes on a fresh connection, so
// that every message there holds a place of the backlog and a full inbox is
// reported (170) as to any other writer. Once the reader has taken a message
// from a connection it serves that connection with one receive per message,
// and the service may leave up to kUnreadOnATakenConnection messages unread
// on it before it moves on: the service no longer waits for the reader after
// every message, and the inbox holds at most that many messages more than
// its backlog. When it moves on, it shuts the old connection for writing
// before it makes the fresh one, so that the reader, which sees the old one
// ended with messages left, takes those first (platform/mailslot_reader_linux.cpp).
// While the old connection is alive its inbox is the same inbox (a closed
// listener resets every connection to it), and so is the mark's verdict: the
// fresh connection needs no new look. Connections that the service has not
// used for a while are closed (mailslot_deliveries_release), so that a relay
// whose traffic has stopped can sleep on its arrival descriptor again.
//
// The service receives datagrams in batches and hands those of a batch that
// go to one inbox over together (mailslot_deliver_batch): one look at the
// unread count, and when there is room one sendmmsg for all of them, which
// keeps their boundaries on a seqpacket connection. What does not go on the
// kept connection goes on as a single message does, in order.
#include "deliveries.h"
#include "mailslot_internal.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_internal.h"

namespace plat {
namespace {

using detail::connect_inbox;
using detail::inbox_address;
using detail::local_only_mark_address;
using detail::send_local;

// Inboxes that take network traffic at the same time: one per relay that
// does, at most 255 on a machine, few in practice.
constexpr std::size_t kDeliveryKeptMax = 32;

struct Delivery {
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  int64_t last_use_us = 0;
  bool keeps_up = true;  // its reader took the previous message in time
  bool taken_from = false;  // its reader has accepted it and taken a message
  int fresh_while_held_up = 0;  // connections made without waiting since it did not
};

// Unread messages, in bytes as the kernel counts them (SIOCOUTQ: about 1 KiB
// for a message of the network's size), that a connection whose reader
// takes from it may carry. The look is made once per send, and a send
// carries up to kSentAtOnce messages: a connection with room may end up with
// one such send more, up to 32 messages (about 32 KiB) beyond this.
constexpr int kUnreadOnATakenConnection = 16 * 1024;

// Messages of one sendmmsg: the service's receive batch.
constexpr std::size_t kSentAtOnce = 32;

// How long the service waits for a reader that keeps up to make room before
// it goes on with a fresh connection: longer than a busy machine keeps a
// runnable process off its processor (a few milliseconds at a load of
// three times its processors), far shorter than the receive buffer lasts
// in a burst (4 MiB, about 3000 datagrams: 20 ms at 150 000 a second).
constexpr int64_t kWaitForAReaderThatKeepsUpUs = 5000;

// A reader that did not keep up gets a fresh connection for every message
// without a wait, which it then has to accept and close; after this many it
// is waited for again. A reader that was only held up has taken them by
// then and the service is back to one send per batch, instead of a fresh
// connection per message until the burst ends; a slow one costs the
// service one wait per this many messages.
constexpr int kFreshConnectionsBeforeWaitingAgain = 64;

std::mutex deliveries_mutex;
std::array<Delivery, kDeliveryKeptMax> deliveries;
// Called before a delivery waits (mailslot_deliveries_before_waiting).
std::atomic<void (*)()> before_waiting{nullptr};

void about_to_wait() {
  if (void (*call)() = before_waiting.load(std::memory_order_relaxed)) call();
}

// The headers of one sendmmsg; under deliveries_mutex, as the table.
std::array<iovec, kSentAtOnce> send_parts;
std::array<mmsghdr, kSentAtOnce> send_headers;

void forget(Delivery& entry) {
  if (entry.fd >= 0) close(entry.fd);
  entry = {};
}

// The entry of an address, or the one to use for it: a free one, else the
// least recently used, whose connection is closed.
Delivery& entry_for(const sockaddr_un& address, socklen_t length) {
  Delivery* oldest = &deliveries[0];
  for (Delivery& entry : deliveries) {
    if (entry.fd >= 0 && entry.length == length && std::memcmp(&entry.address, &address, length) == 0) return entry;
    if (entry.fd < 0 || (oldest->fd >= 0 && entry.last_use_us < oldest->last_use_us)) oldest = &entry;
  }
  forget(*oldest);
  oldest->address = address;
  oldest->length = length;
  return *oldest;
}

// Bytes sent on a connection that its reader has not taken yet; -1 when the
// kernel cannot tell.
int unread_bytes(int fd) {
  int unread = 0;
  return ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// Whether the next message may go on the entry's connection: its reader has
// taken everything sent on it, or it takes from this connection and less
// than kUnreadOnATakenConnection waits there. A reader that keeps up is a
// moment behind the service, or held off its processor for a while, and a
// fresh connection costs both of them far more than a few more looks (the
// reader accepts it, takes its one message and closes it; while it is
// behind, every message gets one), so the service looks again for a while,
// but only at a reader that took in time before: a relay takes one message
// per tick, and the service must not go at its pace.
bool room_on(Delivery& entry) {
  if (!entry.keeps_up && ++entry.fresh_while_held_up >= kFreshConnectionsBeforeWaitingAgain) entry.keeps_up = true;
  const int64_t give_up = entry.keeps_up ? monotonic_us() + kWaitForAReaderThatKeepsUpUs : 0;
  int before = -1;
  do {
    const int unread = unread_bytes(entry.fd);
    if (unread == 0) {
      entry.taken_from = true;
      return entry.keeps_up = true;
    }
    if (unread < 0) break;
    if (before >= 0 && unread < before) entry.taken_from = true;  // the reader has accepted it and takes from it
    if (entry.taken_from && unread < kUnreadOnATakenConnection) return true;
    if (before < 0 && give_up > 0) about_to_wait();
    before = unread;
  } while (give_up > 0 && monotonic_us() < give_up);
  if (entry.keeps_up) entry.fresh_while_held_up = 0;
  return entry.keeps_up = false;
}

// Whether the reader's end of a connection is still there: a writer's end
// never receives data, so a look finds nothing to read, or the end.
bool still_connected(int fd) {
  std::byte probe;
  return recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A local-only inbox's mark is a bound datagram socket: connecting to it
// succeeds only while it exists. Looked for after the connection to the
// inbox is made: an inbox is marked before it exists and until it is gone.
bool is_local_only(std::string_view name, bool* known) {
  const detail::InboxAddress mark = local_only_mark_address(name);
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *known = probe >= 0;
  if (probe < 0) return true;
  const bool marked = connect(probe, reinterpret_cast<const sockaddr*>(&mark.address), mark.length) == 0;
  close(probe);
  return marked;
}

bool fail(int32_t code) {
  set_last_error(code);
  return false;
}

// A message on a connection of its own, which is then kept in the entry.
bool deliver_fresh(Delivery& entry, std::string_view name, std::span<const std::byte> data, bool same_inbox) {
  // The old connection is ended before the fresh one exists: a reader that
  // accepts the fresh one finds the old one ended, with its messages left,
  // and knows that they are older than anything on the fresh one.
  if (entry.fd >= 0) shutdown(entry.fd, SHUT_WR);
  const int fd = connect_inbox({entry.address, entry.length});
  if (fd < 0) return false;
  if (!same_inbox) {
    bool known = false;
    if (is_local_only(name, &known)) {
      close(fd);  // its reader drops a connection without data
      return fail(known ? kErrorAccessDenied : kErrorGenFailure);
    }
  }
  // Its unread messages stay the reader's.
  if (entry.fd >= 0) close(entry.fd);
  entry.fd = -1;
  entry.taken_from = false;
  if (!send_local(fd, data)) {
    const int32_t error = last_error();
    close(fd);
    return fail(error);
  }
  entry.fd = fd;
  return true;
}

// Sends the leading messages on a connection with room, as many as one
// sendmmsg takes; how many went. When not even the first goes, it is sent as
// a single message is, which waits a moment for socket memory and tells why
// it failed: 0 then, with the last error set (2 when the reader closed it).
std::size_t send_several(int fd, std::span<const std::span<const std::byte>> messages) {
  std::size_t count = 0;
  // An empty message is no message on the connection: it ends the run.
  while (count < messages.size() && count < kSentAtOnce && !messages[count].empty()) {
    const std::span<const std::byte> data = messages[count];
    send_parts[count] = {const_cast<std::byte*>(data.data()), data.size()};
    send_headers[count] = {};
    send_headers[count].msg_hdr.msg_iov = &send_parts[count];
    send_headers[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
  if (count > 1) {
    const int sent = detail::retry_interrupted(
        [&] { return sendmmsg(fd, send_headers.data(), static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent > 0) return static_cast<std::size_t>(sent);
  } else {
    const ssize_t sent = detail::retry_interrupted(
        [&] { return send(fd, messages[0].data(), messages[0].size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent == static_cast<ssize_t>(messages[0].size())) return 1;
  }
  // send_local waits for socket memory when there is none.
  if (detail::would_block(errno)) about_to_wait();
  return send_local(fd, messages[0]) ? 1 : 0;
}

// Nothing to send: the inbox only has to be there and take deliveries.
bool check_inbox(Delivery& entry, std::string_view name) {
  if (entry.fd >= 0 && still_connected(entry.fd)) return true;
  const detail::InboxAddress inbox{entry.address, entry.length};
  forget(entry);
  const int fd = connect_inbox(inbox);
  if (fd < 0) return false;
  close(fd);
  bool known = false;
  return is_local_only(name, &known) ? fail(known ? kErrorAccessDenied : kErrorGenFailure) : true;
}

// Delivers the leading messages: as many as go on the kept connection with
// one look at its room, else the first on a fresh connection. How many
// went; 0 with the last error set when the first did not.
std::size_t deliver_leading(Delivery& entry, std::string_view name,
                            std::span<const std::span<const std::byte>> messages) {
  if (messages[0].empty()) return check_inbox(entry, name) ? 1 : 0;
  const detail::InboxAddress inbox{entry.address, entry.length};
  if (entry.fd >= 0) {
    if (room_on(entry)) {
      if (const std::size_t sent = send_several(entry.fd, messages); sent > 0) return sent;
      // The reader closed it: the inbox is gone or new, or its reader let an
      // idle connection go. A fresh connection, with a look at the mark, tells.
      if (last_error() != kErrorFileNotFound) return 0;
      const int64_t last_use_us = entry.last_use_us;
      forget(entry);
      entry.address = inbox.address;
      entry.length = inbox.length;
      entry.last_use_us = last_use_us;
    } else {
      // Queued behind more unread messages, this one would bypass the
      // inbox's queue and its limit: it goes on a connection of its own.
      const bool same_inbox = still_connected(entry.fd);
      if (deliver_fresh(entry, name, messages[0], same_inbox)) return 1;
      // Busy: the old connection, ended, and its messages stay as they are.
      if (last_error() != kErrorBusy) forget(entry);
      return 0;
    }
  }
  if (deliver_fresh(entry, name, messages[0], false)) return 1;
  const int32_t error = last_error();
  forget(entry);
  fail(error);
  return 0;
}

std::size_t deliver_in_order(std::string_view name, std::span<const std::span<const std::byte>> messages,
                             int64_t now_us) {
  const detail::InboxAddress inbox = inbox_address(name);
  std::lock_guard lock(deliveries_mutex);
  std::size_t delivered = 0;
  while (delivered < messages.size()) {
    // Looked up again after each send: a failed one may have given the
    // entry up.
    Delivery& entry = entry_for(inbox.address, inbox.length);
    entry.last_use_us = now_us;
    const std::size_t sent = deliver_leading(entry, name, messages.subspan(delivered));
    if (sent == 0) break;
    delivered += sent;
  }
  return delivered;
}

}  // namespace

std::size_t mailslot_deliver_batch(std::string_view name, std::span<const std::span<const std::byte>> messages,
                                   int64_t now_us) {
  if (name.empty() || name.size() > detail::kMailslotNameMax) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  // Those before the first that is too large are delivered; it is refused.
  const auto too_large = std::find_if(messages.begin(), messages.end(), [](std::span<const std::byte> data) {
    return data.size() > static_cast<std::size_t>(kMailslotNetworkMax);
  });
  const std::size_t fit = static_cast<std::size_t>(too_large - messages.begin());
  const std::size_t delivered = fit > 0 ? deliver_in_order(name, messages.first(fit), now_us) : 0;
  if (delivered == fit && fit < messages.size()) set_last_error(kErrorInvalidParameter);
  return delivered;
}

bool mailslot_deliver(std::string_view name, std::span<const std::byte> data, int64_t now_us) {
  return mailslot_deliver_batch(name, {&data, 1}, now_us) == 1;
}

void mailslot_deliveries_before_waiting(void (*call)()) { before_waiting.store(call, std::memory_order_relaxed); }

int64_t mailslot_deliveries_release(int64_t now_us, int64_t idle_us) {
  std::lock_guard lock(deliveries_mutex);
  int64_t due = -1;
  for (Delivery& entry : deliveries) {
    if (entry.fd < 0) continue;
    if (now_us - entry.last_use_us >= idle_us) {
      forget(entry);
      continue;
    }
    const int64_t entry_due = entry.last_use_us + idle_us;
    if (due < 0 || entry_due < due) due = entry_due;
  }
  return due;
}

std::size_t mailslot_deliver_batch(std::string_view name, std::span<const std::span<const std::byte>> messages,
                                   int64_t now_us, int32_t* error) {
  const std::size_t delivered = mailslot_deliver_batch(name, messages, now_us);
  if (error) *error = delivered < messages.size() ? last_error() : 0;
  return delivered;
}

bool mailslot_deliver(std::string_view name, std::span<const std::byte> data, int64_t now_us, int32_t* error) {
  const bool delivered = mailslot_deliver(name, data, now_us);
  if (error) *error = delivered ? 0 : last_error();
  return delivered;
}

}  // namespace plat
