// SPDX-License-Identifier: MIT
// The reader of a local inbox: its listener's backlog, and the connections
// accepted from it that their writers have not ended yet.
//
// The backlog is the inbox's one queue. The platform's writers connect at
// the moment they write and send at once, so a message's place in the
// backlog is the moment it was written: a read that takes the backlog in
// order takes the oldest message first, across all writers.
//
// A connection stays after its message, so that a writer which keeps its
// connection (mailslot_kept_linux.cpp) has its next message taken with one
// receive; it is closed once its writer has ended it. Reads never wait: a
// connection without data is passed over, and one that never gets any gives
// way when the table is full.
//
// Which held connection goes first:
// - one that has not delivered yet (its writer connected, then stalled
//   before sending) goes before the backlog: its write began before every
//   connection still waiting there;
// - a kept connection's next message was written after the connection was
//   made, at a moment the reader cannot see, so it goes after the messages
//   that wait in the backlog, except those of its own writer: a kept writer
//   moves to a fresh connection only while its kept one holds an unread
//   message, which is the older, and closes the kept one before it sends on
//   the fresh one. A kept connection whose writer has closed it, with a
//   message left, therefore goes before a connection of the same process
//   behind it.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::detail {
namespace {

enum class Taken { message, truncated, no_data, dropped };

// Takes the next message of an accepted connection without waiting.
//
// A non-blocking receive finds the queue empty and then checks whether the
// writer hung up; a writer that sends and closes between the two makes it
// report end of file with the message already queued. End of file is only
// believed when a second look, made once the hang-up is known, finds nothing.
Taken take_message(int fd, std::span<std::byte> buffer, int32_t* count) {
  for (bool confirmed = false;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT);
    if (n < 0) return (would_block(errno) || errno == EINTR) ? Taken::no_data : Taken::dropped;
    if (header.msg_flags & MSG_TRUNC) return Taken::truncated;
    if (n == 0 && !confirmed) {
      confirmed = true;
      continue;
    }
    if (n == 0) return Taken::dropped;  // the writer has ended the connection
    *count = static_cast<int32_t>(n);
    return Taken::message;
  }
}

enum class Look { data, idle, ended };

// What a connection holds, found without taking anything; its end is
// believed as take_message believes it, when a second look finds nothing.
Look look_at(int fd) {
  std::byte probe;
  for (int look = 0; look < 2; ++look) {
    const ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Look::data;
    if (n < 0) return Look::idle;
  }
  return Look::ended;
}

// Whether the writer has closed its end (data may still wait).
bool writer_hung_up(int fd) {
  pollfd look{fd, POLLRDHUP, 0};
  return poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The process that made a connection, as of its connect; 0 when unknown.
pid_t writer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
  return credentials.pid;
}

bool finish_read(Taken taken) {
  if (taken == Taken::truncated) set_last_error(kErrorInsufficientBuffer);
  return taken == Taken::message;
}

// True when a connection held behind it is free now.
bool forget_pending(InboxConnections& inbox, std::size_t i) {
  const int fd = inbox.pending[i].fd;
  bool freed = false;
  for (std::size_t j = 0; j < inbox.pending_count; ++j) {
    if (inbox.pending[j].behind != fd) continue;
    inbox.pending[j].behind = -1;
    freed = true;
  }
  close(fd);
  std::move(inbox.pending.begin() + i + 1, inbox.pending.begin() + inbox.pending_count, inbox.pending.begin() + i);
  --inbox.pending_count;
  return freed;
}

void hold(InboxConnections& inbox, const HeldConnection& connection) {
  inbox.pending[inbox.pending_count] = connection;
  inbox.pending[inbox.pending_count++].order = ++inbox.accepted;
}

// Whether a connection is held behind another of its writer.
bool any_behind(const InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count; ++i)
    if (inbox.pending[i].behind >= 0) return true;
  return false;
}

// The newest held connection of a writer, if its messages go before those
// of a connection that writer made later: it is held behind another, has
// not delivered yet, or its writer has ended it. kPendingMax otherwise.
std::size_t newest_unfinished_of(const InboxConnections& inbox, pid_t writer) {
  std::size_t newest = kPendingMax;
  for (std::size_t i = 0; i < inbox.pending_count; ++i) {
    if (inbox.pending[i].writer != writer) continue;
    if (newest == kPendingMax || inbox.pending[i].order > inbox.pending[newest].order) newest = i;
  }
  if (newest == kPendingMax) return newest;
  const HeldConnection& last = inbox.pending[newest];
  return last.behind >= 0 || !last.delivered || writer_hung_up(last.fd) ? newest : kPendingMax;
}

// A connection whose message was just taken goes behind the others, so that
// a writer sending on it again and again does not hold up those that wait.
// Its writer's order holds: a platform writer leaves at most one message
// unread on a connection, and that one has just been taken.
void requeue_pending(InboxConnections& inbox, std::size_t i) {
  inbox.pending[i].delivered = true;
  std::rotate(inbox.pending.begin() + i, inbox.pending.begin() + i + 1, inbox.pending.begin() + inbox.pending_count);
}

// Writers that connect and never send must not block the inbox for good:
// when the table of connections is full, the oldest without data gives way,
// be it a stalled writer's or an idle kept one (whose writer then connects
// afresh). Its reading side is shut first, so a message that arrives at that
// moment makes its writer fail instead of vanishing; one more look keeps it
// if it came just before. Returns the index it had, or kPendingMax when
// every connection has data after all.
std::size_t drop_oldest_stalled(InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count; ++i) {
    shutdown(inbox.pending[i].fd, SHUT_RD);
    std::byte probe;
    if (recv(inbox.pending[i].fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    forget_pending(inbox, i);
    return i;
  }
  return kPendingMax;
}

// Takes from the connections accepted earlier, oldest first: those that have
// not delivered yet, or with kept ones too. One that has no data now is
// skipped, not waited for: a stalled writer must not hold up the messages
// behind it. True when one had a message (or one too large); those that the
// writer has ended are closed on the way. *kept_waiting tells whether a kept
// connection that was passed over has data.
bool take_pending(InboxConnections& inbox, bool kept_too, std::span<std::byte> buffer, int32_t* count,
                  Taken* taken, std::size_t* kept_waiting) {
  for (std::size_t i = 0; i < inbox.pending_count;) {
    if (inbox.pending[i].behind >= 0) {
      ++i;  // its writer's older connection goes first
      continue;
    }
    if (!kept_too && inbox.pending[i].delivered) {
      // Looked at without taking: ended ones go, the first with data waits
      // its turn behind the backlog.
      if (*kept_waiting == kPendingMax) {
        const Look look = look_at(inbox.pending[i].fd);
        if (look == Look::ended) {
          if (forget_pending(inbox, i)) i = 0;  // the one behind it may come earlier
          continue;
        }
        if (look == Look::data) *kept_waiting = i;
      }
      ++i;
      continue;
    }
    *taken = take_message(inbox.pending[i].fd, buffer, count);
    if (*taken == Taken::no_data) {
      ++i;
    } else if (*taken == Taken::dropped) {
      const bool freed = forget_pending(inbox, i);
      if (*kept_waiting != kPendingMax && *kept_waiting > i) --*kept_waiting;
      if (freed) i = 0;  // the one behind it may come earlier in the list
    } else {
      requeue_pending(inbox, i);
      return true;
    }
  }
  return false;
}

// Accepts the next connection whose writer may write here; -1 when none
// waits (last error 121) or on a failure (31).
int accept_next(InboxConnections& inbox) {
  for (;;) {
    const int connection = accept4(inbox.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (would_block(errno)) {
        set_last_error(kErrorSemTimeout);
      } else {
        fail_from_errno(errno);
      }
      return -1;
    }
    if (inbox.only_from == 0 || writer_of(connection) == inbox.only_from) return connection;
    close(connection);  // unread: whatever it carries never reaches the reader
    ++inbox.refused;
  }
}

}  // namespace

bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count) {
  Taken taken;
  // An inbox that one writer alone may write holds nothing but that writer's
  // messages: its connections in the order it made them are its order.
  const bool one_writer = inbox.only_from != 0;
  std::size_t kept = kPendingMax;  // a kept connection with a message, passed over
  if (take_pending(inbox, one_writer, buffer, count, &taken, &kept)) return finish_read(taken);
  for (;;) {
    if (inbox.pending_count == kPendingMax) {
      const std::size_t dropped = drop_oldest_stalled(inbox);
      if (dropped == kPendingMax) break;
      if (kept != kPendingMax && kept > dropped) --kept;
    }
    const int connection = accept_next(inbox);
    if (connection < 0) {
      if (last_error() != kErrorSemTimeout) return false;
      break;
    }
    HeldConnection held{connection, false, 0};
    // A writer sends on one connection before it opens the next, so once
    // this connection exists, an older one of the same writer that had no
    // data has its message: the older ones go first, and this one waits its
    // turn (there is room, the table was not full). A kept one is looked at
    // again for the same reason.
    if (inbox.pending_count > 0 && take_pending(inbox, one_writer, buffer, count, &taken, &kept)) {
      hold(inbox, held);
      return finish_read(taken);
    }
    // Its writer may have moved on to it from a connection that it ended
    // with messages left, or that waits behind such a one: those are older.
    const bool chained = any_behind(inbox);
    if (chained || (kept != kPendingMax && writer_hung_up(inbox.pending[kept].fd))) {
      if (kept != kPendingMax && inbox.pending[kept].writer == 0)
        inbox.pending[kept].writer = writer_of(inbox.pending[kept].fd);
      held.writer = writer_of(connection);
      const std::size_t before = held.writer == 0 ? kPendingMax : newest_unfinished_of(inbox, held.writer);
      if (before != kPendingMax) {
        held.behind = inbox.pending[before].fd;
        hold(inbox, held);
        break;
      }
    }
    taken = take_message(connection, buffer, count);
    if (taken == Taken::dropped) {
      close(connection);
      continue;
    }
    // Kept after its message too: its writer may send the next one on it.
    held.delivered = taken != Taken::no_data;
    hold(inbox, held);
    if (taken != Taken::no_data) return finish_read(taken);
  }
  if (kept != kPendingMax) {
    taken = take_message(inbox.pending[kept].fd, buffer, count);
    if (taken == Taken::dropped) {
      forget_pending(inbox, kept);
    } else if (taken != Taken::no_data) {
      requeue_pending(inbox, kept);
      return finish_read(taken);
    }
  }
  set_last_error(kErrorSemTimeout);
  return false;
}

bool let_ended_go(InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count;) {
    if (look_at(inbox.pending[i].fd) != Look::ended) return false;
    forget_pending(inbox, i);
  }
  return true;
}

void close_inbox(InboxConnections& inbox) {
  if (inbox.listener >= 0) close(inbox.listener);
  for (std::size_t i = 0; i < inbox.pending_count; ++i) close(inbox.pending[i].fd);
  inbox = {};
}

}  // namespace plat::detail
