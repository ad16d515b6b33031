// SPDX-License-Identifier: MIT
// The reader of a local inbox: its listener's backlog, and the connections
// accepted from it that their writers have not ended yet.
//
// A connection stays after its message, so that a writer which keeps its
// connection (mailslot_kept_linux.cpp) has its next message taken with one
// receive; it is closed once its writer has ended it. Reads never wait: a
// connection without data is passed over, and one that never gets any gives
// way when the table is full.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Whether the writer has ended a connection with nothing left to read, found
// without taking anything: end of file, seen twice as take_message sees it.
bool has_ended(int fd) {
  std::byte probe;
  for (int look = 0; look < 2; ++look) {
    if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
  }
  return true;
}

bool finish_read(Taken taken) {
  if (taken == Taken::truncated) set_last_error(kErrorInsufficientBuffer);
  return taken == Taken::message;
}

void forget_pending(InboxConnections& inbox, std::size_t i) {
  close(inbox.pending[i]);
  std::move(inbox.pending.begin() + i + 1, inbox.pending.begin() + inbox.pending_count, inbox.pending.begin() + i);
  --inbox.pending_count;
}

// A connection whose message was just taken goes behind the others, so that
// a writer sending on it again and again does not hold up those that wait.
// Its writer's order holds: a platform writer leaves at most one message
// unread on a connection, and that one has just been taken.
void requeue_pending(InboxConnections& inbox, std::size_t i) {
  std::rotate(inbox.pending.begin() + i, inbox.pending.begin() + i + 1, inbox.pending.begin() + inbox.pending_count);
}

// Writers that connect and never send must not block the inbox for good:
// when the table of connections is full, the oldest without data gives way,
// be it a stalled writer's or an idle kept one (whose writer then connects
// afresh). Its reading side is shut first, so a message that arrives at that
// moment makes its writer fail instead of vanishing; one more look keeps it
// if it came just before. False when every connection has data after all.
bool drop_oldest_stalled(InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count; ++i) {
    shutdown(inbox.pending[i], SHUT_RD);
    std::byte probe;
    if (recv(inbox.pending[i], &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    forget_pending(inbox, i);
    return true;
  }
  return false;
}

// Takes from the connections accepted earlier, oldest first. One that has
// no data now is skipped, not waited for: a stalled writer must not hold up
// the messages behind it. True when one had a message (or one too large);
// those that the writer has ended are closed on the way.
bool take_pending(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count, Taken* taken) {
  for (std::size_t i = 0; i < inbox.pending_count;) {
    *taken = take_message(inbox.pending[i], buffer, count);
    if (*taken == Taken::no_data) {
      ++i;
    } else if (*taken == Taken::dropped) {
      forget_pending(inbox, i);
    } else {
      requeue_pending(inbox, i);
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count) {
  Taken taken;
  if (take_pending(inbox, buffer, count, &taken)) return finish_read(taken);
  for (;;) {
    if (inbox.pending_count == kPendingMax && !drop_oldest_stalled(inbox)) break;
    int connection = accept4(inbox.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (would_block(errno)) break;
      fail_from_errno(errno);
      return false;
    }
    // A writer sends on one connection before it opens the next, so once
    // this connection exists, an older one of the same writer that had no
    // data has its message: the older ones go first, and this one waits its
    // turn (there is room, the table was not full).
    if (inbox.pending_count > 0 && take_pending(inbox, buffer, count, &taken)) {
      inbox.pending[inbox.pending_count++] = connection;
      return finish_read(taken);
    }
    taken = take_message(connection, buffer, count);
    if (taken == Taken::dropped) {
      close(connection);
      continue;
    }
    // Kept after its message too: its writer may send the next one on it.
    inbox.pending[inbox.pending_count++] = connection;
    if (taken != Taken::no_data) return finish_read(taken);
  }
  set_last_error(kErrorSemTimeout);
  return false;
}

bool let_ended_go(InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count;) {
    if (!has_ended(inbox.pending[i])) return false;
    forget_pending(inbox, i);
  }
  return true;
}

void close_inbox(InboxConnections& inbox) {
  if (inbox.listener >= 0) close(inbox.listener);
  for (std::size_t i = 0; i < inbox.pending_count; ++i) close(inbox.pending[i]);
  inbox = {};
}

}  // namespace plat::detail
