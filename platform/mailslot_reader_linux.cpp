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
//
// A kept connection's messages carry their send time once it has delivered
// its second (SO_TIMESTAMPNS, asked for then, so that one-shot connections
// never pay for it). The reader notes the realtime clock just before each
// accept that finds the backlog empty: every connection waiting there now
// was made later, and its writer wrote later still. A kept message sent
// before that moment is thus older than anything in the backlog and is
// taken with one receive, without asking the backlog. A later one, or one
// without a stamp, is taken too, and then the backlog is asked, with a poll
// first (an accept makes a socket even when it finds none): when it holds a
// connection, the kept message goes into a stash and is served at its
// connection's turn, after the backlog, as before.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::detail {
namespace {

enum class Taken { message, truncated, no_data, dropped };

// The realtime clock, the one that stamps messages, in ns.
int64_t realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The send time that the kernel stamped on a received message; 0: none.
int64_t send_time_of(msghdr& header) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS) continue;
    if (part->cmsg_len < CMSG_LEN(sizeof(timespec))) continue;
    timespec sent{};
    std::memcpy(&sent, CMSG_DATA(part), sizeof sent);
    return int64_t{sent.tv_sec} * 1'000'000'000 + sent.tv_nsec;
  }
  return 0;
}

// Takes the next message of an accepted connection without waiting; with
// sent_ns, also its send time (0 when it carries none).
//
// A non-blocking receive finds the queue empty and then checks whether the
// writer hung up; a writer that sends and closes between the two makes it
// report end of file with the message already queued. End of file is only
// believed when a second look, made once the hang-up is known, finds nothing.
Taken take_message(int fd, std::span<std::byte> buffer, int32_t* count, int64_t* sent_ns = nullptr) {
  // Room for the stamp alone: descriptors that a writer may have passed
  // along do not fit, and the kernel closes them.
  alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(timespec))> control;
  for (bool confirmed = false;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (sent_ns != nullptr) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
    }
    ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return (would_block(errno) || errno == EINTR) ? Taken::no_data : Taken::dropped;
    if (sent_ns != nullptr) *sent_ns = send_time_of(header);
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

// A kept connection's message taken before the backlog was asked, which then
// held a connection: the message waits here for its connection's turn, as it
// would have waited on the connection. One for the process: while one inbox
// uses it, the others' kept connections are looked at before the backlog is
// asked, as when they carry no stamps.
struct Stash {
  const InboxConnections* inbox = nullptr;  // whose message it holds; none when null
  int fd = -1;                              // the held connection it was taken from
  int32_t count = 0;
  bool truncated = false;  // larger than the buffer of the read that took it
  std::array<std::byte, kMailslotLocalMax> bytes{};
};
Stash stash;

bool stashed_on(const InboxConnections& inbox, std::size_t i) {
  return stash.inbox == &inbox && stash.fd == inbox.pending[i].fd;
}

void fill_stash(const InboxConnections& inbox, std::size_t i, std::span<const std::byte> message, bool truncated) {
  stash.inbox = &inbox;
  stash.fd = inbox.pending[i].fd;
  stash.truncated = truncated;
  stash.count = truncated ? 0 : static_cast<int32_t>(message.size());
  if (!truncated) std::copy(message.begin(), message.end(), stash.bytes.begin());
}

void empty_stash() {
  stash.inbox = nullptr;
  stash.fd = -1;
}

// take_message for a held connection, whose stashed message comes first.
Taken take_held(const InboxConnections& inbox, std::size_t i, std::span<std::byte> buffer, int32_t* count) {
  if (!stashed_on(inbox, i)) return take_message(inbox.pending[i].fd, buffer, count);
  empty_stash();
  if (stash.truncated || static_cast<std::size_t>(stash.count) > buffer.size()) return Taken::truncated;
  std::copy_n(stash.bytes.begin(), stash.count, buffer.begin());
  *count = stash.count;
  return Taken::message;
}

// look_at for a held connection: one with a stashed message has data.
Look look_held(const InboxConnections& inbox, std::size_t i) {
  return stashed_on(inbox, i) ? Look::data : look_at(inbox.pending[i].fd);
}

// True when a connection held behind it is free now.
bool forget_pending(InboxConnections& inbox, std::size_t i) {
  const int fd = inbox.pending[i].fd;
  if (stashed_on(inbox, i)) empty_stash();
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

// Has the kernel stamp the connection's messages with their send time, from
// the next one sent on. Refused, its messages come unstamped, which is safe.
void ask_for_send_times(HeldConnection& held) {
  const int on = 1;
  setsockopt(held.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  held.stamped = true;
}

// A connection whose message was just taken goes behind the others, so that
// a writer sending on it again and again does not hold up those that wait.
// Its writer's order holds: a platform writer leaves at most one message
// unread on a connection, and that one has just been taken.
void requeue_pending(InboxConnections& inbox, std::size_t i) {
  HeldConnection& held = inbox.pending[i];
  // Its second message: a kept writer's. An inbox of one writer serves its
  // held connections before the backlog without stamps.
  if (held.delivered && !held.stamped && inbox.only_from == 0) ask_for_send_times(held);
  held.delivered = true;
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
    if (stashed_on(inbox, i)) continue;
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
        const Look look = look_held(inbox, i);
        if (look == Look::ended) {
          if (forget_pending(inbox, i)) i = 0;  // the one behind it may come earlier
          continue;
        }
        if (look == Look::data) *kept_waiting = i;
      }
      ++i;
      continue;
    }
    *taken = take_held(inbox, i, buffer, count);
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

// Whether a read may take a kept connection's message before it asks the
// backlog: the inbox is open to every writer, its held connections have all
// delivered (a stalled writer's goes before the backlog) and wait behind no
// other, the table has room, and the stash is free and large enough to take
// the message should the backlog hold a connection.
bool kept_first_applies(const InboxConnections& inbox, std::span<const std::byte> buffer) {
  if (inbox.only_from != 0 || inbox.pending_count == 0 || inbox.pending_count == kPendingMax) return false;
  if (stash.inbox != nullptr || buffer.size() > stash.bytes.size()) return false;
  for (std::size_t i = 0; i < inbox.pending_count; ++i)
    if (!inbox.pending[i].delivered || inbox.pending[i].behind >= 0) return false;
  return true;
}

// Whether a connection waits in the backlog, asked without an accept (which
// makes a socket even when it finds none). True when poll cannot tell.
bool backlog_holds_one(const InboxConnections& inbox) {
  pollfd look{inbox.listener, POLLIN, 0};
  return poll(&look, 1, 0) != 0;
}

enum class KeptFirst { none, oldest, unsure };

// Takes the message of the first held connection that has one, closing the
// ended ones on the way. Oldest: it was sent before the reader last found
// the backlog empty, so before any connection there was made; it is handed
// out. Unsure: it has no stamp, or a later one, and came from *kept.
KeptFirst take_kept_first(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count, Taken* taken,
                          std::size_t* kept) {
  for (std::size_t i = 0; i < inbox.pending_count;) {
    int64_t sent_ns = 0;
    *taken = take_message(inbox.pending[i].fd, buffer, count, inbox.pending[i].stamped ? &sent_ns : nullptr);
    if (*taken == Taken::no_data) {
      ++i;
    } else if (*taken == Taken::dropped) {
      forget_pending(inbox, i);  // none is held behind another here
    } else if (sent_ns != 0 && sent_ns < inbox.backlog_empty_ns) {
      requeue_pending(inbox, i);
      return KeptFirst::oldest;
    } else {
      *kept = i;
      return KeptFirst::unsure;
    }
  }
  return KeptFirst::none;
}

}  // namespace

bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count) {
  Taken taken;
  // An inbox that one writer alone may write holds nothing but that writer's
  // messages: its connections in the order it made them are its order.
  const bool one_writer = inbox.only_from != 0;
  std::size_t kept = kPendingMax;  // a kept connection with a message, passed over
  // Kept's message is in the buffer already, taken before the backlog was
  // asked: handed out if the backlog is empty, stashed otherwise.
  bool kept_in_buffer = false;
  if (kept_first_applies(inbox, buffer)) {
    const KeptFirst first = take_kept_first(inbox, buffer, count, &taken, &kept);
    if (first == KeptFirst::oldest) return finish_read(taken);
    kept_in_buffer = first == KeptFirst::unsure;
    if (kept_in_buffer) {
      // A reader that has caught up mostly finds the backlog empty.
      const int64_t asked_ns = realtime_ns();
      if (!backlog_holds_one(inbox)) {
        inbox.backlog_empty_ns = asked_ns;
        requeue_pending(inbox, kept);
        return finish_read(taken);
      }
    }
  } else if (take_pending(inbox, one_writer, buffer, count, &taken, &kept)) {
    return finish_read(taken);
  }
  for (;;) {
    if (inbox.pending_count == kPendingMax) {  // never with kept_in_buffer: the table had room
      const std::size_t dropped = drop_oldest_stalled(inbox);
      if (dropped == kPendingMax) break;
      if (kept != kPendingMax && kept > dropped) --kept;
    }
    const int64_t asked_ns = realtime_ns();
    const int connection = accept_next(inbox);
    if (connection < 0) {
      const bool empty = last_error() == kErrorSemTimeout;
      if (empty) inbox.backlog_empty_ns = asked_ns;
      if (!empty && !kept_in_buffer) return false;
      break;
    }
    if (kept_in_buffer) {
      // What waits in the backlog goes first; the kept message waits for
      // its connection's turn.
      fill_stash(inbox, kept, buffer.first(taken == Taken::message ? static_cast<std::size_t>(*count) : 0),
                 taken == Taken::truncated);
      kept_in_buffer = false;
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
  if (kept_in_buffer) {
    requeue_pending(inbox, kept);
    return finish_read(taken);
  }
  if (kept != kPendingMax) {
    taken = take_held(inbox, kept, buffer, count);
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
    if (look_held(inbox, i) != Look::ended) return false;
    forget_pending(inbox, i);
  }
  return true;
}

void close_inbox(InboxConnections& inbox) {
  if (stash.inbox == &inbox) empty_stash();
  if (inbox.listener >= 0) close(inbox.listener);
  for (std::size_t i = 0; i < inbox.pending_count; ++i) close(inbox.pending[i].fd);
  inbox = {};
}

}  // namespace plat::detail
