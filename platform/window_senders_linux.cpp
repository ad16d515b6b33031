// SPDX-License-Identifier: MIT
// The senders' side of windows: send, post, and the connections that each
// sending thread keeps to the windows it talks to.
//
// A sender connects to "kx-win/<handle>" once, checks that the listener
// belongs to its own user, and then writes one 16-byte record per message
// on that connection; a sent message is answered with 4 bytes on it. A
// connection holds at most one record that the owner has not read yet: when
// the last one is still unread (the kernel's count of unread bytes tells),
// the sender closes that connection, whose records stay readable, and goes
// on with a new one. So the listen backlog stays the window's queue, with
// the depth it always had, and a sender's connections carry its records in
// the order it wrote them.
//
// The table is per thread, so that two threads never share a connection
// and an answer always reaches the thread that waits for it.
#include "window_internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>

namespace plat {
namespace {

using namespace detail;

// Windows a thread keeps a connection to; beyond that the least recently
// used one is closed (its owner reads what it holds all the same).
constexpr int kKeptPerThread = 32;
// How long window_owner_pid waits for room in a full queue.
constexpr int kOwnerPidConnectTimeoutMs = 1000;

struct Kept {
  WindowHandle window = 0;
  int fd = -1;
  // The owner has read everything written on this connection: the last
  // record was a sent message that was answered. Saves asking the kernel.
  bool drained = true;
  uint64_t last_use = 0;
  // The connection's receive timeout (SO_RCVTIMEO) in ms; 0 for none.
  int receive_timeout_ms = 0;
};

struct KeptTable {
  std::array<Kept, kKeptPerThread> entries{};
  uint64_t clock = 0;
  ~KeptTable() { forget_all(); }
  void forget_all() {
    for (Kept& k : entries) forget(k);
  }
  static void forget(Kept& k) {
    if (k.fd >= 0) ::close(k.fd);
    k = Kept{};
  }
};

thread_local KeptTable kept;

// A forked child must not write on its parent's connections: an answer
// meant for the parent could reach the child. Only the forking thread's
// table exists in the child.
void forget_connections_after_fork() { kept.forget_all(); }

void watch_for_fork() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &forget_connections_after_fork);
    return true;
  }();
  (void)registered;
}

Kept* kept_for(WindowHandle window) {
  for (Kept& k : kept.entries) {
    if (k.fd >= 0 && k.window == window) return &k;
  }
  return nullptr;
}

void keep(WindowHandle window, int fd, bool drained, int receive_timeout_ms = 0) {
  watch_for_fork();
  Kept* slot = &kept.entries[0];
  for (Kept& k : kept.entries) {
    if (k.fd < 0) {
      slot = &k;
      break;
    }
    if (k.last_use < slot->last_use) slot = &k;
  }
  KeptTable::forget(*slot);
  *slot = Kept{window, fd, drained, ++kept.clock, receive_timeout_ms};
}

// True when the owner has read every record written on the connection.
bool owner_read_all(const Kept& k) {
  if (k.drained) return true;
  int unread = 0;
  return ::ioctl(k.fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// The kept connection to window that can take a record now, or nullptr.
Kept* usable_connection(WindowHandle window) {
  Kept* k = kept_for(window);
  if (k == nullptr) return nullptr;
  if (!owner_read_all(*k)) {
    KeptTable::forget(*k);  // its records stay readable; the next goes on a new connection
    return nullptr;
  }
  k->last_use = ++kept.clock;
  return k;
}

enum class Connect { kBlocking, kNonBlocking };

// Connects to a window of this user. -1 with last error 2 (no such window),
// 5 (another user's window) or 170 (its queue is full). The connection is
// returned blocking; a post's connect does not wait for room. A blocking
// connect with wait_ms of 0 or more waits for room that long at most (121
// when there was none), and so does every write on the connection.
int connect_to_window(WindowHandle window, Connect mode, int wait_ms = -1) {
  if (window <= 0) {
    set_last_error(kErrorFileNotFound);
    return -1;
  }
  const int flags = SOCK_SEQPACKET | SOCK_CLOEXEC | (mode == Connect::kNonBlocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_UNIX, flags, 0);
  if (fd < 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  UniqueFd connection(fd);
  if (mode == Connect::kBlocking && wait_ms >= 0) {
    const int ms = wait_ms > 0 ? wait_ms : 1;  // 0 would mean no limit
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  const AbstractAddress address = abstract_address(window_name(window).view());
  const int rc =
      retry_interrupted([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length); });
  // 2: no such window, 170: its queue is full; 121 when a limited wait for
  // room ran out.
  if (rc != 0) {
    if (would_block(errno) && wait_ms >= 0 && mode == Connect::kBlocking) {
      set_last_error(kErrorSemTimeout);
      return -1;
    }
    return fail_from_errno(errno);
  }
  // The listener's credentials: checked before anything is written, so
  // that another user's window never sees even a post.
  if (peer_uid_or(fd, static_cast<uid_t>(-1)) != ::geteuid()) {
    set_last_error(kErrorAccessDenied);
    return -1;
  }
  if (mode == Connect::kNonBlocking && ::fcntl(fd, F_SETFL, 0) != 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  return connection.release();
}

bool send_record(int fd, RecordKind kind, uint32_t message, uint32_t wparam, int32_t lparam) {
  const WireRecord record{kind, message, wparam, lparam};
  const ssize_t n = retry_interrupted([&] { return ::send(fd, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT); });
  return n == static_cast<ssize_t>(sizeof record);
}

// kEnded: the owner took the record and its connection ended without an
// answer (the owner's process ended, the window was destroyed or the next
// message was taken): that counts as the answer 0. kUntaken: the connection
// ended with the record still unread in it, or the record never got there;
// the owner never saw it, so nothing answered.
enum class Answer { kAnswered, kEnded, kUntaken, kTimedOut };

// Milliseconds left until a deadline (monotonic_us); -1 for none.
int ms_left(int64_t deadline_us) {
  if (deadline_us < 0) return -1;
  const int64_t left = deadline_us - monotonic_us();
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

// Reads the answer, waiting timeout_ms at most (-1: for ever) from the
// deadline's start. kEnded when the connection ends first after the owner
// took the record; kUntaken when it ends with the record unread (the kernel
// reports a connection reset when a sequenced-packet socket is closed, or
// its listener with it, while data waits in it).
// The wait is the connection's receive timeout, which *receive_timeout_ms
// remembers: it is set only when a call's bound differs from the one set
// before (or after an interruption), so that an answered signal costs its
// recv and nothing else.
Answer wait_for_answer(int fd, int* receive_timeout_ms, int32_t* answer, int timeout_ms, int64_t deadline_us) {
  int bound = timeout_ms < 0 ? 0 : std::max(timeout_ms, 1);  // 0: no limit
  for (;;) {
    if (*receive_timeout_ms != bound) {
      const timeval timeout{bound / 1000, (bound % 1000) * 1000};
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return Answer::kEnded;
      *receive_timeout_ms = bound;
    }
    const ssize_t n = ::recv(fd, answer, sizeof *answer, 0);
    if (n == static_cast<ssize_t>(sizeof *answer)) return Answer::kAnswered;
    if (n < 0 && errno == ECONNRESET) return Answer::kUntaken;
    if (n < 0 && errno == EINTR && deadline_us < 0) continue;
    if (n < 0 && (errno == EINTR || would_block(errno)) && deadline_us >= 0) {
      bound = ms_left(deadline_us);  // what is left of this call's time
      if (bound == 0) return Answer::kTimedOut;
      continue;
    }
    return Answer::kEnded;
  }
}

}  // namespace

bool window_send(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam,
                 int32_t* answer, int timeout_ms) {
  // The thread that takes a window's messages cannot also wait for one of
  // its answers; refusing beats waiting for ever.
  if (owned_by_this_thread(window)) {
    set_last_error(kErrorInvalidFunction);
    return false;
  }
  const int64_t deadline_us =
      timeout_ms >= 0 ? monotonic_us() + int64_t{timeout_ms} * 1000 : -1;
  // An owner that does not answer in time may still answer later: the
  // connection is closed then, so that its late answer is never taken for
  // the answer to another message. The record stays readable to the owner.
  const auto timed_out = [] {
    set_last_error(kErrorSemTimeout);
    return false;
  };
  int32_t value = 0;
  // A kept connection that the owner has dropped (or that ended with its
  // window) refuses the record, or ends with it untaken; the send then goes
  // on a new connection: the owner never saw it, so nothing is doubled.
  if (Kept* k = usable_connection(window)) {
    if (send_record(k->fd, kRecordSend, message, wparam, lparam)) {
      const Answer got = wait_for_answer(k->fd, &k->receive_timeout_ms, &value, timeout_ms, deadline_us);
      k->drained = got == Answer::kAnswered;
      if (!k->drained) KeptTable::forget(*k);
      if (got == Answer::kTimedOut) return timed_out();
      if (got != Answer::kUntaken) {
        if (answer) *answer = k->drained ? value : 0;
        return true;
      }
    } else {
      KeptTable::forget(*k);
    }
  }
  const int fd = connect_to_window(window, Connect::kBlocking, ms_left(deadline_us));
  if (fd < 0) return false;
  UniqueFd connection(fd);
  // A queue without room waits for it, as the connect did (as long as the
  // timeout allows).
  const WireRecord record{kRecordSend, message, wparam, lparam};
  const ssize_t n = retry_interrupted([&] { return ::send(fd, &record, sizeof record, MSG_NOSIGNAL); });
  if (n < 0 && would_block(errno) && deadline_us >= 0) return timed_out();
  int receive_timeout_ms = 0;
  const Answer got = n == static_cast<ssize_t>(sizeof record)
                         ? wait_for_answer(fd, &receive_timeout_ms, &value, ms_left(deadline_us), deadline_us)
                         : Answer::kUntaken;
  if (got == Answer::kTimedOut) return timed_out();
  if (got == Answer::kUntaken) {
    set_last_error(kErrorFileNotFound);  // the window went before it took the record
    return false;
  }
  const bool answered = got == Answer::kAnswered;
  if (answer) *answer = answered ? value : 0;
  if (answered) keep(window, connection.release(), true, receive_timeout_ms);
  return true;
}

namespace {

bool post_record(RecordKind kind, WindowHandle window, uint32_t message, uint32_t wparam,
                 int32_t lparam) {
  if (Kept* k = usable_connection(window)) {
    if (send_record(k->fd, kind, message, wparam, lparam)) {
      k->drained = false;
      return true;
    }
    KeptTable::forget(*k);
  }
  const int fd = connect_to_window(window, Connect::kNonBlocking);
  if (fd < 0) return false;
  if (!send_record(fd, kind, message, wparam, lparam)) {
    ::close(fd);
    set_last_error(kErrorFileNotFound);  // the window went in between
    return false;
  }
  keep(window, fd, false);
  return true;
}

}  // namespace

bool window_post(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam) {
  return post_record(kRecordPost, window, message, wparam, lparam);
}

bool window_post_repeat(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam) {
  return post_record(kRecordRepeat, window, message, wparam, lparam);
}

pid_t window_owner_pid(WindowHandle window) {
  if (window <= 0) {
    set_last_error(kErrorFileNotFound);
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  UniqueFd connection(fd);
  // A full queue would otherwise hold a blocking connect indefinitely.
  const timeval timeout{kOwnerPidConnectTimeoutMs / 1000, (kOwnerPidConnectTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const AbstractAddress address = abstract_address(window_name(window).view());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    return fail_from_errno(errno);  // 2: no such window, 170: its queue stayed full
  }
  // The owner takes this connection as one that ended without a record.
  pid_t pid = -1;
  if (peer_uid_or(fd, static_cast<uid_t>(-1), &pid) != ::geteuid()) {
    set_last_error(kErrorAccessDenied);
    return -1;
  }
  return pid;
}

}  // namespace plat
