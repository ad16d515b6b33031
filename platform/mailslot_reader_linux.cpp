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
// A read that holds only kept connections begins with one poll of them and,
// last, of the listener: poll looks in that order, so a kept message found
// while the backlog is found empty was queued before any connection there
// was made, and is taken with one receive. When the backlog holds a
// connection, the send time orders a kept message: a connection's messages
// carry it once it has delivered its second (SO_TIMESTAMPNS, asked for
// then, so that one-shot connections never pay for it), and the reader
// notes the realtime clock just before each look that finds the backlog
// empty; every connection waiting there now was made later. A kept message
// sent before that moment is older than anything in the backlog and is
// handed out; any other stays on its connection (looked at with MSG_PEEK,
// taken off with a zero-length receive, which removes a whole SOCK_SEQPACKET
// record, only when handed out) and is served at its turn, after the
// backlog. The reader's process holds no message of its own between reads.
//
// The arrival descriptor is an epoll set of the listener and the held
// connections, so that a reader sleeps while a writer keeps its connection
// or is half-way, and wakes on its next message.
//
// Custody: another process may hold a socketpair with the reader, whose
// newest record carries every connection the reader holds, so that a reader
// started after this process died goes on with them. The set is recorded
// whenever it grows, before any message is taken off a connection, and
// after a read, a drop or let_ended_go that shrank it; a new record goes
// before the older ones are let go, so that a death between the two leaves
// both and never none. With custody every message is looked at first and
// taken off its connection as the read's last step (a kept message that
// the first poll finds older than the backlog is taken with one receive,
// once the record is up to date), so a death loses at
// most the one message being moved: one that was taken, or a connection
// accepted and not yet recorded. A one-shot connection whose writer has
// ended it with this one message is closed at once, not recorded.
#include "mailslot_internal.h"
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::detail {

// Whether the calling thread's reads note their writer, and the last one.
thread_local bool t_note_writers = false;
thread_local pid_t t_last_writer = 0;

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

bool custody_on(const InboxConnections& inbox) { return inbox.custody_send >= 0 && inbox.custody_take >= 0; }

// Takes the next message of an accepted connection without waiting; with
// sent_ns, also its send time (0 when it carries none). With peek, the
// message stays on the connection (consume takes it off).
//
// A non-blocking receive finds the queue empty and then checks whether the
// writer hung up; a writer that sends and closes between the two makes it
// report end of file with the message already queued. End of file is only
// believed when a second look, made once the hang-up is known, finds nothing.
pid_t writer_of(int fd);

// With writer, a held connection's writer once asked, so that a reader that
// notes writers asks each connection once.
Taken take_message(int fd, std::span<std::byte> buffer, int32_t* count, int64_t* sent_ns = nullptr,
                   bool peek = false, pid_t* writer = nullptr) {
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
    ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | (peek ? MSG_PEEK : 0));
    if (n < 0) return (would_block(errno) || errno == EINTR) ? Taken::no_data : Taken::dropped;
    if (sent_ns != nullptr) *sent_ns = send_time_of(header);
    if (header.msg_flags & MSG_TRUNC) return Taken::truncated;
    if (n == 0 && !confirmed) {
      confirmed = true;
      continue;
    }
    if (n == 0) return Taken::dropped;  // the writer has ended the connection
    if (t_note_writers) {
      if (writer == nullptr) {
        t_last_writer = writer_of(fd);
      } else {
        if (*writer == 0) *writer = writer_of(fd);
        t_last_writer = *writer;
      }
    }
    *count = static_cast<int32_t>(n);
    return Taken::message;
  }
}

// Takes the message that a peek looked at off its connection: a zero-length
// receive removes a whole SOCK_SEQPACKET record.
void consume(int fd) {
  while (recv(fd, nullptr, 0, MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

// Bytes queued for reading, summed over every record of a SOCK_SEQPACKET
// socket; -1 when the kernel cannot tell.
int queued_bytes(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCINQ, &queued) == 0 ? queued : -1;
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

bool failed(int error) {
  fail_from_errno(error);
  return false;
}

bool finish_read(Taken taken) {
  if (taken == Taken::truncated) set_last_error(kErrorInsufficientBuffer);
  return taken == Taken::message;
}

// ---------------------------------------------------------------------------
// Custody records

// The held connections in the order that a reader taking them over serves
// them: one held behind another comes after it.
std::size_t custody_order(const InboxConnections& inbox, std::array<int, kPendingMax>& fds) {
  std::array<bool, kPendingMax> placed{};
  std::size_t n = 0;
  while (n < inbox.pending_count) {
    const std::size_t before = n;
    for (std::size_t i = 0; i < inbox.pending_count; ++i) {
      if (placed[i]) continue;
      bool free = true;
      for (std::size_t j = 0; j < inbox.pending_count; ++j)
        if (inbox.pending[j].fd == inbox.pending[i].behind && !placed[j]) free = false;
      if (!free) continue;
      placed[i] = true;
      fds[n++] = inbox.pending[i].fd;
    }
    if (n == before) break;  // never: a connection is held behind an older one
  }
  return n;
}

bool send_custody(const InboxConnections& inbox) {
  std::array<int, kPendingMax> fds{};
  const std::size_t n = custody_order(inbox, fds);
  CustodyRecord payload{kCustodyMagic, static_cast<uint32_t>(n)};
  alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(int) * kPendingMax)> control{};
  iovec part{&payload, sizeof payload};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (n > 0) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * n);
  }
  for (;;) {
    const ssize_t sent = sendmsg(inbox.custody_send, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof payload)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// Lets the oldest records go. Received without room for descriptors: the
// kernel closes the ones they carried (the connections stay open while this
// process or a newer record holds them).
void let_records_go(int take, std::size_t records) {
  for (std::size_t i = 0; i < records;) {
    CustodyRecord payload;
    const ssize_t n = recv(take, &payload, sizeof payload, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    ++i;
  }
}

// A new record of the whole held set, then the older ones let go. A record
// that cannot be sent leaves the set stale: the next change tries again.
void record_custody(InboxConnections& inbox) {
  if (!custody_on(inbox)) return;
  inbox.custody_stale = true;
  if (!send_custody(inbox)) return;
  inbox.custody_stale = false;
  const int queued = queued_bytes(inbox.custody_take);
  if (queued > static_cast<int>(sizeof(CustodyRecord)))
    let_records_go(inbox.custody_take, static_cast<std::size_t>(queued) / sizeof(CustodyRecord) - 1);
}

// True when a connection held behind it is free now.
bool forget_pending(InboxConnections& inbox, std::size_t i) {
  const int fd = inbox.pending[i].fd;
  inbox.custody_stale = custody_on(inbox);
  bool freed = false;
  for (std::size_t j = 0; j < inbox.pending_count; ++j) {
    if (inbox.pending[j].behind != fd) continue;
    inbox.pending[j].behind = -1;
    freed = true;
  }
  // Custody records hold the connection too, so closing it would leave it
  // watched: it leaves the arrival set first.
  if (inbox.pending[i].watched) epoll_ctl(inbox.arrival, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  std::move(inbox.pending.begin() + i + 1, inbox.pending.begin() + inbox.pending_count, inbox.pending.begin() + i);
  --inbox.pending_count;
  return freed;
}

// With custody, the grown set is recorded before anything is taken off a
// connection.
void hold(InboxConnections& inbox, const HeldConnection& connection) {
  inbox.pending[inbox.pending_count] = connection;
  inbox.pending[inbox.pending_count++].order = ++inbox.accepted;
  record_custody(inbox);
}

// take_message for a held connection; with custody its message is only
// looked at and taken off as the read's last step.
Taken take_held(InboxConnections& inbox, std::size_t i, std::span<std::byte> buffer, int32_t* count) {
  const bool peek = custody_on(inbox);
  const Taken taken = take_message(inbox.pending[i].fd, buffer, count, nullptr, peek, &inbox.pending[i].writer);
  if (peek && (taken == Taken::message || taken == Taken::truncated)) inbox.unconsumed = inbox.pending[i].fd;
  return taken;
}

// Whether a connection is held behind another of its writer.
bool any_behind(const InboxConnections& inbox) {
  for (std::size_t i = 0; i < inbox.pending_count; ++i)
    if (inbox.pending[i].behind >= 0) return true;
  return false;
}

// The newest held connection of a writer, if its messages go before those
// of a connection that writer made later: it is held behind another, has
// not delivered yet, or its writer has ended it with a message left (one
// ended after its last message is done with). kPendingMax otherwise.
std::size_t newest_unfinished_of(const InboxConnections& inbox, pid_t writer) {
  std::size_t newest = kPendingMax;
  for (std::size_t i = 0; i < inbox.pending_count; ++i) {
    if (inbox.pending[i].writer != writer) continue;
    if (newest == kPendingMax || inbox.pending[i].order > inbox.pending[newest].order) newest = i;
  }
  if (newest == kPendingMax) return newest;
  const HeldConnection& last = inbox.pending[newest];
  const bool unfinished =
      last.behind >= 0 || !last.delivered || (writer_hung_up(last.fd) && look_at(last.fd) == Look::data);
  return unfinished ? newest : kPendingMax;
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

// Whether a read may look at a kept connection's message before it asks the
// backlog: the inbox is open to every writer, its held connections have all
// delivered (a stalled writer's goes before the backlog) and wait behind no
// other, and the table has room.
bool kept_first_applies(const InboxConnections& inbox) {
  if (inbox.only_from != 0 || inbox.pending_count == 0 || inbox.pending_count == kPendingMax) return false;
  for (std::size_t i = 0; i < inbox.pending_count; ++i)
    if (!inbox.pending[i].delivered || inbox.pending[i].behind >= 0) return false;
  return true;
}

enum class KeptFirst { none, oldest, unsure, nothing };

// Takes the message of the first held connection that has one, closing the
// ended ones on the way. One poll looks at the held connections and then at
// the listener (poll looks in the order given): when it finds the backlog
// empty, a kept message found before was queued before any connection
// there was made, so it is the oldest and is taken with one receive
// (oldest); the moment is noted as the backlog's last empty one. When the
// backlog holds a connection, a kept message is looked at for its stamp:
// one sent before the backlog was last found empty is still the oldest;
// any other waits on *kept (unsure). Nothing: the poll found nothing at all.
// An accept that finds nothing makes a socket first, several times the
// cost of the poll.
KeptFirst take_kept_first(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count, Taken* taken,
                          std::size_t* kept) {
  const std::size_t held = inbox.pending_count;
  std::array<pollfd, kPendingMax + 1> looks{};
  for (std::size_t i = 0; i < held; ++i) looks[i] = {inbox.pending[i].fd, POLLIN, 0};
  looks[held] = {inbox.listener, POLLIN, 0};
  const int64_t asked_ns = realtime_ns();
  const int ready = poll(looks.data(), held + 1, 0);
  if (ready == 0) {
    inbox.backlog_empty_ns = asked_ns;
    inbox.quiet = true;
    return KeptFirst::nothing;
  }
  if (ready < 0)  // cannot tell: every connection is looked at, the backlog counts as busy
    for (std::size_t i = 0; i <= held; ++i) looks[i].revents = POLLIN;
  const bool backlog_empty = looks[held].revents == 0;
  if (backlog_empty) inbox.backlog_empty_ns = asked_ns;
  // Forgetting an ended connection moves the later ones down the table.
  std::size_t i = 0;
  for (std::size_t look = 0; look < held; ++look) {
    if (looks[look].revents == 0) {
      ++i;
      continue;
    }
    HeldConnection& connection = inbox.pending[i];
    int64_t sent_ns = 0;
    if (backlog_empty) {
      // Taken off at once: custody first holds the set as it is now.
      if (inbox.custody_stale) record_custody(inbox);
      *taken = take_message(connection.fd, buffer, count, nullptr, false, &connection.writer);
    } else {
      *taken = take_message(connection.fd, buffer, count, connection.stamped ? &sent_ns : nullptr, true,
                            &connection.writer);
    }
    if (*taken == Taken::no_data) {
      ++i;
    } else if (*taken == Taken::dropped) {
      forget_pending(inbox, i);  // none is held behind another here
    } else if (backlog_empty || (sent_ns != 0 && sent_ns < inbox.backlog_empty_ns)) {
      if (!backlog_empty) inbox.unconsumed = connection.fd;
      requeue_pending(inbox, i);
      return KeptFirst::oldest;
    } else {
      *kept = i;
      return KeptFirst::unsure;
    }
  }
  return KeptFirst::none;
}

// A freshly accepted connection whose message was looked at, with custody:
// its writer has ended it and that message is all it holds, so nothing can
// come on it after the message is taken.
bool ends_with_this(int fd, Taken taken, int32_t count) {
  return taken == Taken::message && writer_hung_up(fd) && queued_bytes(fd) == count;
}

bool read_held_or_backlog(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count) {
  Taken taken;
  // An inbox that one writer alone may write holds nothing but that writer's
  // messages: its connections in the order it made them are its order.
  const bool one_writer = inbox.only_from != 0;
  const bool custody = custody_on(inbox);
  std::size_t kept = kPendingMax;  // a kept connection with a message, passed over
  if (kept_first_applies(inbox)) {
    // Unsure: what waits in the backlog goes first, the kept message after.
    const KeptFirst first = take_kept_first(inbox, buffer, count, &taken, &kept);
    if (first == KeptFirst::oldest) return finish_read(taken);
    if (first == KeptFirst::nothing) {
      set_last_error(kErrorSemTimeout);
      return false;
    }
  } else if (take_pending(inbox, one_writer, buffer, count, &taken, &kept)) {
    return finish_read(taken);
  }
  for (;;) {
    if (inbox.pending_count == kPendingMax) {
      const std::size_t dropped = drop_oldest_stalled(inbox);
      if (dropped == kPendingMax) break;
      if (kept != kPendingMax && kept > dropped) --kept;
    }
    const int64_t asked_ns = realtime_ns();
    const int connection = accept_next(inbox);
    if (connection < 0) {
      if (last_error() != kErrorSemTimeout) return false;
      inbox.backlog_empty_ns = asked_ns;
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
    taken = take_message(connection, buffer, count, nullptr, custody);
    if (taken == Taken::dropped) {
      close(connection);
      continue;
    }
    if (custody && ends_with_this(connection, taken, *count)) {
      // A one-shot writer's: held, it would only be recorded and let go.
      consume(connection);
      close(connection);
      return finish_read(taken);
    }
    // Kept after its message too: its writer may send the next one on it.
    held.delivered = taken != Taken::no_data;
    hold(inbox, held);
    if (taken != Taken::no_data) {
      if (custody) inbox.unconsumed = connection;
      return finish_read(taken);
    }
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

// Takes one descriptor of a custody record: a socket not held already.
bool adopt_one(InboxConnections& inbox, int fd, std::array<std::pair<dev_t, ino_t>, kPendingMax>& seen) {
  struct stat about {};
  if (inbox.pending_count == kPendingMax || fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode)) return false;
  const std::pair<dev_t, ino_t> id{about.st_dev, about.st_ino};
  if (std::find(seen.begin(), seen.begin() + inbox.pending_count, id) != seen.begin() + inbox.pending_count)
    return false;
  seen[inbox.pending_count] = id;
  HeldConnection held{fd, false, writer_of(fd)};
  // As a live reader holds it: behind the newest connection of its writer
  // that was ended with messages left, or that waits behind such a one.
  for (std::size_t i = inbox.pending_count; held.writer != 0 && i-- > 0;) {
    const HeldConnection& older = inbox.pending[i];
    if (older.writer != held.writer) continue;
    if (older.behind >= 0 || (writer_hung_up(older.fd) && look_at(older.fd) == Look::data)) held.behind = older.fd;
    break;
  }
  inbox.pending[inbox.pending_count] = held;
  inbox.pending[inbox.pending_count++].order = ++inbox.accepted;
  return true;
}

}  // namespace

bool read_inbox(InboxConnections& inbox, std::span<std::byte> buffer, int32_t* count) {
  inbox.unconsumed = -1;
  inbox.quiet = false;
  const bool read = read_held_or_backlog(inbox, buffer, count);
  // Custody first: until the message is taken off its connection, a death
  // leaves it where a reader taking over finds it.
  if (inbox.custody_stale) record_custody(inbox);
  if (inbox.unconsumed >= 0) consume(inbox.unconsumed);
  inbox.unconsumed = -1;
  return read;
}

bool let_ended_go(InboxConnections& inbox) {
  bool none_left = true;
  for (std::size_t i = 0; i < inbox.pending_count;) {
    if (look_at(inbox.pending[i].fd) != Look::ended) {
      none_left = false;
      break;
    }
    forget_pending(inbox, i);
  }
  if (inbox.custody_stale) record_custody(inbox);
  return none_left;
}

int arrival_descriptor(InboxConnections& inbox) {
  if (inbox.arrival < 0) {
    const int watch = epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return -1;
    epoll_event listener{};
    listener.events = EPOLLIN;
    listener.data.fd = inbox.listener;
    if (epoll_ctl(watch, EPOLL_CTL_ADD, inbox.listener, &listener) != 0) {
      close(watch);
      return -1;
    }
    inbox.arrival = watch;
  }
  // The ended connections go, or they would tell of an arrival at once.
  // After a read whose look found nothing ready, none has ended since but
  // those that then wake the reader once.
  if (!inbox.quiet && inbox.pending_count > 0) {
    std::array<pollfd, kPendingMax> looks{};
    for (std::size_t i = 0; i < inbox.pending_count; ++i) looks[i] = {inbox.pending[i].fd, POLLIN, 0};
    if (poll(looks.data(), inbox.pending_count, 0) > 0) {
      for (std::size_t i = inbox.pending_count; i-- > 0;)  // from the back: forgetting moves the later ones
        if (looks[i].revents != 0 && look_at(inbox.pending[i].fd) == Look::ended) forget_pending(inbox, i);
      if (inbox.custody_stale) record_custody(inbox);
    }
    inbox.quiet = true;
  }
  for (std::size_t i = 0; i < inbox.pending_count; ++i) {
    HeldConnection& held = inbox.pending[i];
    if (held.watched) continue;
    epoll_event connection{};
    connection.events = EPOLLIN;
    connection.data.fd = held.fd;
    if (epoll_ctl(inbox.arrival, EPOLL_CTL_ADD, held.fd, &connection) != 0) return -1;
    held.watched = true;
  }
  return inbox.arrival;
}

bool adopt_custody(InboxConnections& inbox) {
  if (!custody_on(inbox)) return true;
  // The older records go first: a reader that died between a record and
  // letting the older ones go left several, and the newest holds the set.
  for (;;) {
    const int queued = queued_bytes(inbox.custody_take);
    if (queued < 0) return failed(errno);
    if (queued == 0) return true;  // nothing was held
    CustodyRecord head;
    const ssize_t length = recv(inbox.custody_take, &head, sizeof head, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return failed(errno);
    if (length >= queued) break;
    let_records_go(inbox.custody_take, 1);
  }
  // Peeked, so that the record stays until a fresh one holds its
  // descriptors (a peek gives copies of them).
  CustodyRecord newest;
  alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(int) * kPendingMax)> control{};
  iovec part{&newest, sizeof newest};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t n = -1;
  do {
    n = recvmsg(inbox.custody_take, &header, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed(errno);
  // Descriptors beyond the control buffer (MSG_CTRUNC) are closed by the
  // kernel; those that came are held or closed here.
  const bool valid = n == static_cast<ssize_t>(sizeof newest) && newest.magic == kCustodyMagic;
  std::array<std::pair<dev_t, ino_t>, kPendingMax> seen{};
  for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr; rights = CMSG_NXTHDR(&header, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t fds = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t k = 0; k < fds; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(rights) + k * sizeof(int), sizeof fd);
      if (!valid || !adopt_one(inbox, fd, seen)) close(fd);
    }
  }
  if (!send_custody(inbox)) {
    inbox.custody_stale = true;  // the peeked record stays: it holds them
    return true;
  }
  let_records_go(inbox.custody_take, 1);
  return true;
}

void close_inbox(InboxConnections& inbox) {
  if (inbox.arrival >= 0) close(inbox.arrival);
  if (inbox.listener >= 0) close(inbox.listener);
  for (std::size_t i = 0; i < inbox.pending_count; ++i) close(inbox.pending[i].fd);
  if (custody_on(inbox)) {
    // Closed on purpose, the inbox lets its connections go, as without
    // custody: their writers are told when they write again.
    const int queued = queued_bytes(inbox.custody_take);
    if (queued > 0) let_records_go(inbox.custody_take, static_cast<std::size_t>(queued) / sizeof(CustodyRecord) + 1);
  }
  if (inbox.custody_send >= 0) close(inbox.custody_send);
  if (inbox.custody_take >= 0) close(inbox.custody_take);
  inbox = {};
}

}  // namespace plat::detail

namespace plat {

void mailslot_note_writers(bool on) {
  detail::t_note_writers = on;
  detail::t_last_writer = 0;
}

int32_t mailslot_last_writer() { return detail::t_last_writer; }

}  // namespace plat
