// SPDX-License-Identifier: MIT
// The owner's side of windows: the process's table of windows and each
// window's queue.
//
// A window is a SOCK_SEQPACKET listener bound to "kx-win/<handle>". Senders
// connect once and keep their connection (window_senders_linux.cpp), so
// records arrive on a set of accepted connections, plus the listen backlog
// of connections not yet accepted. A take reads every record that has
// arrived into the window's own queue, oldest connection first, and hands
// out the oldest; a repeated post identical to one still waiting untaken
// is not queued twice, so an owner that falls behind a sender repeating a
// notification sees it once, not a flood of copies.
//
// The owner watches an epoll descriptor holding the listener, every
// accepted connection and an event counter raised while the queue holds
// records; it is level-triggered, so it stays readable while anything waits
// and never depends on the event loop having seen an edge. A connection
// becomes readable only when a whole record (or its end) is there, so the
// owner is not woken for a sender that is still writing.
//
// A take that follows one that found nothing is the first after a wake-up,
// and the wake-up is most often the sender heard from last writing again:
// that take reads that one connection first and looks at the whole epoll
// set only when it holds nothing. Every other take, and every take that
// finds nothing, looks at all of them; and while wake-ups come from
// another sender than the one heard last, none is tried first.
#include "window_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>

namespace plat {
namespace {

using namespace detail;

constexpr int kWindowsPerProcess = 64;
// Connections a window holds: one per sending thread that talks to it (a
// relay each, for an application window with many channels), plus those of
// senders that run ahead of the owner. When the table is full the oldest
// connection without a waiting record gives way; its sender connects again.
constexpr int kConnectionsPerWindow = 256;
// Records read off their connections and waiting for the owner; beyond
// this the connections and the listen backlog hold the rest.
constexpr int kWaitingPerWindow = 256;
// Records read from one connection in one call: a connection holds at most
// one unread record of a well-behaved sender, and reading on past it is
// how its end is seen at once.
constexpr unsigned kReadBatch = 4;
// Attempts at drawing a handle that no window of the machine uses.
constexpr int kHandleDraws = 64;

// An accepted connection. Its slot index is what the epoll set reports.
struct Connection {
  int fd = -1;
  uint64_t order = 0;  // older connections have smaller numbers
  bool end_seen = false;  // the last read on it found nothing, or an empty record
  bool ended = false;     // its sender is done; kept, unwatched, for an answer owed
};

// What the epoll set reports for the listener and the event counter instead
// of a slot index.
constexpr uint64_t kListenerEvent = UINT64_MAX;
constexpr uint64_t kWakeEvent = UINT64_MAX - 1;

// A record read and not yet taken. A sent message remembers its connection
// for the answer.
struct Waiting {
  WireRecord record;
  int slot;  // -1 for a post
  uint64_t order;
};

struct Window {
  // 0 while the slot is free. Published last (release) so that sender
  // threads that read it see the creator's thread id.
  std::atomic<WindowHandle> handle{0};
  pid_t creator_thread = 0;
  uid_t uid = 0;
  int listener = -1;
  int title_socket = -1;
  NameBuffer title_name;  // the name title_socket is bound to
  int epoll = -1;
  std::array<Connection, kConnectionsPerWindow> connections{};  // free while fd < 0
  int connection_count = 0;
  uint64_t accepted = 0;  // connections accepted so far: gives each its order
  std::array<Waiting, kWaitingPerWindow> waiting{};  // a ring, oldest at waiting_head
  int waiting_head = 0;
  int waiting_count = 0;
  int wake = -1;  // eventfd in the epoll set, readable while records wait
  bool wake_raised = false;
  int reply_connection = -1;  // the taken sent message not yet answered
  int32_t reply_serial = 0;   // its WindowMessage::reply_slot
  int32_t last_serial = 0;
  int last_slot = -1;        // the connection the last record was read from
  uint64_t last_order = 0;   // and its order, which tells it from a later one in that slot
  bool found_nothing = false;  // the last take returned false
  // The last wake-up's first record came from the connection heard from
  // last before it: worth trying that one first at the next wake-up.
  bool speaker_stayed = true;
};

std::array<Window, kWindowsPerProcess> windows;

pid_t this_thread_id() { return static_cast<pid_t>(::gettid()); }

Window* own_window(WindowHandle handle) {
  if (handle <= 0) return nullptr;
  for (Window& w : windows) {
    if (w.handle.load(std::memory_order_acquire) == handle) return &w;
  }
  return nullptr;
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closing a connection tells its sender that nothing more comes: a waiting
// sender reads end of file and takes the answer 0.
void release_window(Window& w) {
  w.handle.store(0, std::memory_order_release);
  for (Connection& c : w.connections) close_if_open(c.fd);
  w.connection_count = 0;
  w.waiting_head = w.waiting_count = 0;
  w.wake_raised = false;
  close_if_open(w.wake);
  w.reply_connection = -1;
  w.last_slot = -1;
  w.found_nothing = false;
  w.speaker_stayed = true;
  close_if_open(w.title_socket);
  close_if_open(w.listener);
  close_if_open(w.epoll);
}

// A forked child does not own its parent's windows. Were the copies of the
// descriptors kept, the parent's windows would outlive the parent in the
// child and their senders would wait for answers that never come.
void forget_windows_after_fork() {
  for (Window& w : windows) {
    if (w.handle.load(std::memory_order_relaxed) != 0) release_window(w);
  }
}

void watch_for_fork() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &forget_windows_after_fork);
    return true;
  }();
  (void)registered;
}

WindowHandle random_handle() {
  for (;;) {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value) continue;
    value &= 0x7fffffffu;
    if (value != 0) return static_cast<WindowHandle>(value);
  }
}

int bound_socket(const NameBuffer& name, int extra_flags) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return fail_from_errno(errno);
  const AbstractAddress address = abstract_address(name.view());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_from_errno(error);  // 183: the name is taken
  }
  return fd;
}

WindowHandle create_window(Window& w, std::string_view title) {
  watch_for_fork();
  w.uid = ::geteuid();
  w.creator_thread = this_thread_id();
  WindowHandle handle = 0;
  for (int attempt = 0; attempt < kHandleDraws && w.listener < 0; ++attempt) {
    handle = random_handle();
    w.listener = bound_socket(window_name(handle), SOCK_NONBLOCK);
    if (w.listener < 0 && last_error() != kErrorAlreadyExists) break;
  }
  if (w.listener < 0 || ::listen(w.listener, SOMAXCONN) != 0) {
    release_window(w);
    set_last_error(kErrorGenFailure);
    return 0;
  }
  w.title_name = title_name(w.uid, handle, title);
  w.title_socket = bound_socket(w.title_name, 0);
  w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerEvent;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u64 = kWakeEvent;
  if (w.title_socket < 0 || w.epoll < 0 || w.wake < 0 ||
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.listener, &event) != 0 ||
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &wake_event) != 0) {
    release_window(w);
    set_last_error(kErrorGenFailure);
    return 0;
  }
  w.connection_count = 0;
  w.reply_connection = -1;
  w.handle.store(handle, std::memory_order_release);
  return handle;
}

// Closing also takes the connection out of the epoll set.
void close_connection(Window& w, std::size_t slot) {
  Connection& c = w.connections[slot];
  if (c.fd == w.reply_connection) w.reply_connection = -1;
  close_if_open(c.fd);
  --w.connection_count;
}

bool record_waits(int fd) {
  std::byte probe;
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// True when a sent message of the connection in slot waits in the queue.
bool answer_owed(const Window& w, std::size_t slot) {
  for (int i = 0; i < w.waiting_count; ++i) {
    const Waiting& entry = w.waiting[(w.waiting_head + i) % kWaitingPerWindow];
    if (entry.slot == static_cast<int>(slot) && entry.order == w.connections[slot].order) return true;
  }
  return false;
}

// A connection whose sender has finished writing (hung up, or shut its
// writing side): closed, unless a sent message of it still waits for its
// answer; then it leaves the epoll set and is closed once answered.
void end_connection(Window& w, std::size_t slot) {
  Connection& c = w.connections[slot];
  if (c.fd != w.reply_connection && !answer_owed(w, slot)) {
    close_connection(w, slot);
    return;
  }
  if (!c.ended) ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  c.ended = true;
}

// Makes room by dropping the oldest connection without a waiting record: a
// sender that connected and stalled, or one that keeps its connection and
// has nothing to say now (it connects again when it has). A connection with
// a record, or whose sender waits for an answer, is never dropped. False
// when every one has a record.
bool drop_oldest_idle(Window& w) {
  std::array<std::size_t, kConnectionsPerWindow> by_age;
  std::size_t count = 0;
  for (std::size_t i = 0; i < w.connections.size(); ++i) {
    if (w.connections[i].fd >= 0) by_age[count++] = i;
  }
  std::sort(by_age.begin(), by_age.begin() + count, [&w](std::size_t a, std::size_t b) {
    return w.connections[a].order < w.connections[b].order;
  });
  for (std::size_t k = 0; k < count; ++k) {
    const int fd = w.connections[by_age[k]].fd;
    if (fd == w.reply_connection || answer_owed(w, by_age[k]) || record_waits(fd)) continue;
    // A record may land between the look and the close, and would be lost
    // although its sender was told it went through. Shutting the reading
    // side first makes any later send fail at the sender, which then
    // connects again; one more look tells whether a record slipped in before.
    ::shutdown(fd, SHUT_RD);
    if (record_waits(fd)) continue;
    close_connection(w, by_age[k]);
    return true;
  }
  return false;
}

std::size_t free_slot(const Window& w) {
  std::size_t i = 0;
  while (w.connections[i].fd >= 0) ++i;
  return i;
}

// Accepts what waits in the backlog, while the table has room, into
// accepted, oldest first; they are not watched yet. Another user's
// connection is closed unread.
template <std::size_t N>
std::size_t accept_connections(Window& w, std::array<std::size_t, N>& accepted) {
  std::size_t count = 0;
  while (count < N) {
    if (w.connection_count == kConnectionsPerWindow && !drop_oldest_idle(w)) break;
    const int fd = ::accept4(w.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (peer_uid_or(fd, static_cast<uid_t>(-1)) != w.uid) {
      ::close(fd);
      continue;
    }
    const std::size_t slot = free_slot(w);
    w.connections[slot] = {fd, ++w.accepted, false, false};
    ++w.connection_count;
    accepted[count++] = slot;
  }
  return count;
}

bool same_post(const WireRecord& a, const WireRecord& b) {
  return a.kind != kRecordSend && b.kind != kRecordSend && a.message == b.message &&
         a.wparam == b.wparam && a.lparam == b.lparam;
}

// Only a repeat is dropped for a copy still waiting: every first post is
// queued, so that two notifications of two messages never merge into one.
void enqueue(Window& w, std::size_t slot, const WireRecord& record) {
  if (record.kind == kRecordRepeat) {
    for (int i = 0; i < w.waiting_count; ++i) {
      if (same_post(w.waiting[(w.waiting_head + i) % kWaitingPerWindow].record, record)) return;
    }
  }
  const bool sent = record.kind == kRecordSend;
  w.waiting[(w.waiting_head + w.waiting_count) % kWaitingPerWindow] = {
      record, sent ? static_cast<int>(slot) : -1, sent ? w.connections[slot].order : 0};
  ++w.waiting_count;
}

// One receive of a few records into the queue, as far as it has room; true
// when it got as many as it asked for, so that the connection may hold more
// (or its end wants the second look). A connection that ended, or carries
// anything but well-formed records, is closed after the records before that.
//
// A non-blocking receive finds the socket empty and then checks whether the
// sender hung up; a sender that writes and closes between the two makes it
// report end of file with the record already there. End of file is only
// believed when the receive after it finds nothing either, however long
// after; an empty record reads the same, so two of them in a row, with no
// record between, end a connection too.
bool read_batch(Window& w, std::size_t slot) {
  std::array<std::array<std::byte, sizeof(WireRecord) + 1>, kReadBatch> buffers;
  std::array<iovec, kReadBatch> parts;
  std::array<mmsghdr, kReadBatch> headers;
  Connection& c = w.connections[slot];
  const unsigned room = static_cast<unsigned>(
      std::min<int>(kWaitingPerWindow - w.waiting_count, static_cast<int>(kReadBatch)));
  if (room == 0) return false;
  for (unsigned i = 0; i < room; ++i) {
    parts[i] = {buffers[i].data(), buffers[i].size()};
    headers[i] = {};
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = retry_interrupted([&] { return ::recvmmsg(c.fd, headers.data(), room, MSG_DONTWAIT, nullptr); });
  if (n < 0 && would_block(errno)) return false;
  if (n <= 0) {
    close_connection(w, slot);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const unsigned length = headers[i].msg_len;
    if (length == 0) {
      if (c.end_seen) {  // the second look in a row: the end for sure
        end_connection(w, slot);
        return false;
      }
      c.end_seen = true;
      continue;
    }
    c.end_seen = false;  // a record came after all
    WireRecord record;
    std::memcpy(&record, buffers[i].data(), sizeof record);
    if (length != sizeof(WireRecord) || (headers[i].msg_hdr.msg_flags & MSG_TRUNC) ||
        (record.kind != kRecordSend && record.kind != kRecordPost &&
         record.kind != kRecordRepeat)) {
      close_connection(w, slot);
      return false;
    }
    enqueue(w, slot, record);
    w.last_slot = static_cast<int>(slot);
    w.last_order = c.order;
  }
  // Fewer than asked for: the socket is empty now.
  return static_cast<unsigned>(n) == room;
}

// Reads what a connection holds into the queue, as far as it has room.
void read_connection(Window& w, std::size_t slot) {
  while (read_batch(w, slot)) {
  }
}

// Reads, oldest first, the watched connections that show something.
// True when the listener shows a connection waiting to be accepted.
bool read_ready_connections(Window& w) {
  std::array<epoll_event, kConnectionsPerWindow + 2> events;
  const int ready_count =
      retry_interrupted([&] { return ::epoll_wait(w.epoll, events.data(), static_cast<int>(events.size()), 0); });
  std::array<Connection, kConnectionsPerWindow> ready;  // fd holds the slot
  std::size_t count = 0;
  bool listener_ready = false;
  for (int e = 0; e < ready_count; ++e) {
    const uint64_t tag = events[e].data.u64;
    if (tag == kListenerEvent) {
      listener_ready = true;
    } else if (tag != kWakeEvent && w.connections[tag].fd >= 0) {
      ready[count++] = {static_cast<int>(tag), w.connections[tag].order};
    }
  }
  std::sort(ready.begin(), ready.begin() + count,
            [](const Connection& a, const Connection& b) { return a.order < b.order; });
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<std::size_t>(ready[i].fd);
    if (w.connections[slot].fd >= 0 && w.connections[slot].order == ready[i].order) {
      read_connection(w, slot);
    }
  }
  return listener_ready;
}

// Reads everything that has arrived into the queue, as far as it has room.
// Messages of one sender come out in the order it sent them: a sender
// writes on one connection at a time and moves to a new one only after its
// last record on the old one. A new connection therefore proves that its
// sender's records on older ones have arrived, though perhaps after the
// last look at them: the older connections are looked at again, after the
// accept, before the new ones are read.
void gather(Window& w) {
  if (!read_ready_connections(w)) return;
  std::array<std::size_t, kReadBatch * 8> accepted;
  while (w.waiting_count < kWaitingPerWindow) {
    const std::size_t count = accept_connections(w, accepted);
    if (count == 0) return;
    read_ready_connections(w);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = accepted[i];
      if (w.connections[slot].fd < 0) continue;
      // A sender that wrote and hung up is done with here, without ever
      // entering the epoll set.
      read_connection(w, slot);
      if (w.connections[slot].fd < 0 || w.connections[slot].ended) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = slot;
      if (::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.connections[slot].fd, &event) != 0) {
        close_connection(w, slot);
      }
    }
  }
}

// The take after one that found nothing tries the connection the last
// record came from, with one receive, before the whole epoll set. True when
// that put something in the queue.
//
// The messages of each sender still come out in the order it sent them: a
// sender writes on one connection at a time and only ever moves to a newer
// one, and when the last record was read from this connection, the older
// connections of its sender had been read to their end already (gather reads
// oldest first). So what this connection holds is older than anything its
// sender wrote elsewhere since. One receive reads a few records at most, and
// the take after it looks at every connection again, so a sender that
// floods its connection does not keep the others waiting; a take returns
// false only on a look at all of them.
bool read_last_speaker(Window& w) {
  if (w.last_slot < 0) return false;
  const auto slot = static_cast<std::size_t>(w.last_slot);
  const Connection& c = w.connections[slot];
  if (c.fd < 0 || c.order != w.last_order || c.ended) return false;
  read_batch(w, slot);
  return w.waiting_count > 0;
}

// Keeps the event counter readable exactly while records wait.
void update_wake(Window& w) {
  uint64_t count = 1;
  if (w.waiting_count > 0 && !w.wake_raised) {
    w.wake_raised = ::write(w.wake, &count, sizeof count) == sizeof count;
  } else if (w.waiting_count == 0 && w.wake_raised) {
    w.wake_raised = ::read(w.wake, &count, sizeof count) != sizeof count;
  }
}

void answer(Window& w, int32_t value) {
  retry_interrupted([&] { return ::send(w.reply_connection, &value, sizeof value, MSG_NOSIGNAL | MSG_DONTWAIT); });
  const int fd = w.reply_connection;
  w.reply_connection = -1;
  for (std::size_t slot = 0; slot < w.connections.size(); ++slot) {
    if (w.connections[slot].fd == fd) {
      if (w.connections[slot].ended) end_connection(w, slot);  // closes it unless more is owed
      break;
    }
  }
}

// Hands the oldest waiting record to the caller.
void deliver_oldest(Window& w, WindowMessage* message) {
  const Waiting entry = w.waiting[w.waiting_head];
  w.waiting_head = (w.waiting_head + 1) % kWaitingPerWindow;
  --w.waiting_count;
  message->message = entry.record.message;
  message->wparam = entry.record.wparam;
  message->lparam = entry.record.lparam;
  message->sent = entry.record.kind == kRecordSend;
  message->reply_slot = 0;
  if (!message->sent) return;
  const Connection& c = w.connections[static_cast<std::size_t>(entry.slot)];
  // A sender whose connection is gone no longer waits; the answer has
  // nowhere to go.
  w.reply_connection = c.fd >= 0 && c.order == entry.order ? c.fd : -1;
  w.last_serial = w.last_serial == INT32_MAX ? 1 : w.last_serial + 1;
  w.reply_serial = w.last_serial;
  message->reply_slot = w.reply_serial;
}

bool take_message(Window& w, WindowMessage* message) {
  // The rule that keeps senders from waiting for ever on a forgotten answer.
  if (w.reply_connection >= 0) answer(w, 0);

  if (!w.found_nothing) {
    gather(w);
  } else {
    // The first take after a wake-up; the queue is empty. A guess that
    // missed costs a receive, so senders that take turns, where the last
    // one heard is never the next, are not guessed at until one is heard
    // twice in a row again.
    const int slot = w.last_slot;
    const uint64_t order = w.last_order;
    if (!w.speaker_stayed || !read_last_speaker(w)) gather(w);
    if (w.waiting_count > 0) w.speaker_stayed = w.last_slot == slot && w.last_order == order;
  }
  const bool taken = w.waiting_count > 0;
  w.found_nothing = !taken;
  if (taken) deliver_oldest(w, message);
  update_wake(w);
  if (!taken) set_last_error(kErrorSemTimeout);
  return taken;
}

}  // namespace

namespace detail {

bool owned_by_this_thread(WindowHandle window) {
  const Window* w = own_window(window);
  return w != nullptr && w->creator_thread == this_thread_id();
}

}  // namespace detail

WindowHandle window_create(const char* title) {
  if (title == nullptr) title = "";
  if (!title_fits(title)) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  for (Window& w : windows) {
    if (w.handle.load(std::memory_order_relaxed) == 0) return create_window(w, title);
  }
  set_last_error(kErrorNotEnoughMemory);
  return 0;
}

bool window_destroy(WindowHandle window) {
  Window* w = own_window(window);
  if (w == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  release_window(*w);
  return true;
}

bool window_set_title(WindowHandle window, const char* title) {
  Window* w = own_window(window);
  if (w == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  if (title == nullptr) title = "";
  if (!title_fits(title)) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const NameBuffer name = title_name(w->uid, window, title);
  if (name.view() == w->title_name.view()) return true;  // its name is bound already
  // The new name first, so that the window is never without a title.
  const int renamed = bound_socket(name, 0);
  if (renamed < 0) return false;  // 183: another window of this user has that title
  ::close(w->title_socket);
  w->title_socket = renamed;
  w->title_name = name;
  return true;
}

int window_descriptor(WindowHandle window) {
  const Window* w = own_window(window);
  if (w == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return -1;
  }
  return w->epoll;
}

bool window_take(WindowHandle window, WindowMessage* message) {
  Window* w = own_window(window);
  if (w == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  if (message == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return take_message(*w, message);
}

void window_reply(WindowHandle window, const WindowMessage& message, int32_t answer_value) {
  Window* w = own_window(window);
  // A stale message (already answered, or answered 0 by a later take) has
  // no connection left to answer on.
  if (w == nullptr || !message.sent || w->reply_connection < 0 ||
      message.reply_slot != w->reply_serial) {
    return;
  }
  answer(*w, answer_value);
}

}  // namespace plat
