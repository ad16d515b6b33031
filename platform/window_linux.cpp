// Windows across processes on Linux.
//
// A window is a SOCK_SEQPACKET listener bound to the abstract name
// "kx-win/<handle, 8 hex digits>"; each message is one connection that
// carries one fixed record, and a sent message is answered with 4 bytes on
// the same connection. The listen backlog is the window's queue. A second,
// never-listening socket bound to "kx-title/<uid>/<handle>/<escaped title>"
// publishes the title, so that any process can find the window in
// /proc/net/unix without the owner's help. Abstract names vanish with their
// sockets: a window that crashes leaves nothing behind.
//
// The owner watches an epoll descriptor holding the listener, the
// connections accepted before their record arrived, and an event counter
// raised while records taken off their connections wait in the window's own
// queue; it is level-triggered, so it stays readable while anything waits
// and never depends on the event loop having seen an edge.
//
// A post identical to one still waiting untaken is not queued twice: an
// owner that falls behind a sender repeating a notification sees it once,
// not a flood of copies.
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {
namespace {

constexpr int kWindowsPerProcess = 64;
// Connections accepted before their record arrived. A sender writes its
// record right after connecting, so a full table means stalled senders; the
// oldest of them is dropped rather than letting them block the window.
constexpr int kPendingPerWindow = 32;
// Records taken off their connections and waiting for the owner; beyond
// this the listen backlog holds the rest, and the senders behind it.
constexpr int kWaitingPerWindow = 256;
// Attempts at drawing a handle that no window of the machine uses.
constexpr int kHandleDraws = 64;
// How long window_owner_pid waits for room in a full queue.
constexpr int kOwnerPidConnectTimeoutMs = 1000;

constexpr std::string_view kWindowPrefix = "kx-win/";
constexpr std::string_view kTitlePrefix = "kx-title/";
// Marks a title name that carries a hash of the title instead of the title
// itself, for titles whose escaped form does not fit in a socket name.
constexpr char kHashedTitleMark = '#';

// What one connection carries. Both ends run on this machine, so the fields
// are in host byte order.
enum RecordKind : uint32_t {
  kRecordSend = 0x3153584b,  // "KXS1"
  kRecordPost = 0x3150584b,  // "KXP1"
};

struct WireRecord {
  uint32_t kind;
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
};
static_assert(sizeof(WireRecord) == 16);

// A descriptor closed when it goes out of scope (used on the sender side).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An abstract socket address: the name follows a leading zero byte and has
// no terminator; its length is part of the address.
struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Longest name the abstract namespace takes (sun_path less the zero byte).
constexpr std::size_t kAbstractNameMax = sizeof(sockaddr_un::sun_path) - 1;

AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A socket name assembled in a fixed buffer.
struct NameBuffer {
  std::array<char, kAbstractNameMax> text{};
  std::size_t length = 0;
  bool overflow = false;

  void append(std::string_view part) {
    if (length + part.size() > text.size()) {
      overflow = true;
      return;
    }
    std::memcpy(text.data() + length, part.data(), part.size());
    length += part.size();
  }
  void append_hex8(uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i) {
      digits[i] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    }
    append({digits, 8});
  }
  void append_decimal(uint32_t value) {
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    append({digits, static_cast<std::size_t>(end - digits)});
  }
  std::string_view view() const { return {text.data(), length}; }
};

NameBuffer window_name(WindowHandle handle) {
  NameBuffer name;
  name.append(kWindowPrefix);
  name.append_hex8(static_cast<uint32_t>(handle));
  return name;
}

// "kx-title/<uid>/": every title name of one user starts with it.
NameBuffer title_name_prefix(uid_t uid) {
  NameBuffer name;
  name.append(kTitlePrefix);
  name.append_decimal(uid);
  name.append("/");
  return name;
}

// Title bytes kept as they are in a socket name: printable ASCII, except
// the escape character and the hash mark (so that an escaped title never
// looks like a hashed one). Everything else becomes %XX, which keeps
// /proc/net/unix one line per socket and readable for any title encoding.
constexpr bool kept_verbatim(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '%' && c != kHashedTitleMark;
}

// Appends the title's form in its socket name to name: the escaped title
// when it fits, else the hash mark and a 64-bit hash of the title. The form
// depends only on the title and the room left, so the finder, which builds
// the same prefix, always derives the same text.
void append_title_form(NameBuffer& name, std::string_view title) {
  NameBuffer escaped = name;
  for (unsigned char c : title) {
    if (kept_verbatim(c)) {
      const char one = static_cast<char>(c);
      escaped.append({&one, 1});
    } else {
      const char three[3] = {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 0xf]};
      escaped.append({three, 3});
    }
  }
  if (!escaped.overflow) {
    name = escaped;
    return;
  }
  const uint64_t hash = internal::fnv1a64(title);
  name.append({&kHashedTitleMark, 1});
  name.append_hex8(static_cast<uint32_t>(hash >> 32));
  name.append_hex8(static_cast<uint32_t>(hash));
}

// "kx-title/<uid>/<handle>/<title form>".
NameBuffer title_name(uid_t uid, WindowHandle handle, std::string_view title) {
  NameBuffer name = title_name_prefix(uid);
  name.append_hex8(static_cast<uint32_t>(handle));
  name.append("/");
  append_title_form(name, title);
  return name;
}

// The form of a title as it follows the handle in a title name of uid.
// Built with the same room as title_name, so both agree on escaping or
// hashing.
NameBuffer title_form(uid_t uid, std::string_view title) {
  NameBuffer full = title_name(uid, 1, title);
  const std::size_t skip = title_name_prefix(uid).length + 9;  // handle and '/'
  NameBuffer form;
  form.append(full.view().substr(skip));
  return form;
}

// A record waiting in the window's queue: a post's connection is closed as
// soon as its record is read; a sent message keeps its connection for the
// answer.
struct Waiting {
  WireRecord record;
  int connection;  // -1 for a post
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
  std::array<int, kPendingPerWindow> pending{};  // oldest first
  int pending_count = 0;
  std::array<Waiting, kWaitingPerWindow> waiting{};  // a ring, oldest at waiting_head
  int waiting_head = 0;
  int waiting_count = 0;
  int wake = -1;  // eventfd in the epoll set, readable while waiting_count > 0
  bool wake_raised = false;
  int reply_connection = -1;  // the taken sent message not yet answered
  int32_t reply_serial = 0;   // its WindowMessage::reply_slot
  int32_t last_serial = 0;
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
  for (int i = 0; i < w.pending_count; ++i) ::close(w.pending[i]);
  w.pending_count = 0;
  for (int i = 0; i < w.waiting_count; ++i) {
    close_if_open(w.waiting[(w.waiting_head + i) % kWaitingPerWindow].connection);
  }
  w.waiting_head = 0;
  w.waiting_count = 0;
  w.wake_raised = false;
  close_if_open(w.wake);
  close_if_open(w.reply_connection);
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
  if (fd < 0) return -1;
  const AbstractAddress address = abstract_address(name.view());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool title_fits(const char* title) {
  return std::strlen(title) <= kWindowTitleMax;
}


WindowHandle create_window(Window& w, std::string_view title) {
  watch_for_fork();
  w.uid = ::geteuid();
  w.creator_thread = this_thread_id();
  WindowHandle handle = 0;
  for (int attempt = 0; attempt < kHandleDraws && w.listener < 0; ++attempt) {
    handle = random_handle();
    w.listener = bound_socket(window_name(handle), SOCK_NONBLOCK);
    if (w.listener < 0 && errno != EADDRINUSE) break;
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
  event.data.fd = w.listener;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = w.wake;
  if (w.title_socket < 0 || w.epoll < 0 || w.wake < 0 ||
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.listener, &event) != 0 ||
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, w.wake, &wake_event) != 0) {
    release_window(w);
    set_last_error(kErrorGenFailure);
    return 0;
  }
  w.pending_count = 0;
  w.reply_connection = -1;
  w.handle.store(handle, std::memory_order_release);
  return handle;
}

uid_t peer_uid_or(int fd, uid_t fallback, pid_t* pid = nullptr) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fallback;
  if (pid) *pid = credentials.pid;
  return credentials.uid;
}

enum class Arrival { kRecord, kNotYet, kGone };

// Looks at the record of a connection without waiting and without taking it
// off the socket: a connection put aside with its record keeps the window's
// descriptor readable. A connection that ends without a record, or carries
// anything but one well-formed record, is gone.
//
// A non-blocking receive finds the queue empty and then checks whether the
// sender hung up; a sender that writes and closes between the two makes it
// report end of file with the record already queued. End of file is only
// believed when a second look, made once the hang-up is known, finds nothing.
Arrival peek_record(int fd, WireRecord* record) {
  for (bool confirmed = false;;) {
    std::array<std::byte, sizeof(WireRecord) + 1> buffer;
    const ssize_t n =
        ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrival::kNotYet;
    if (n == 0 && !confirmed) {
      confirmed = true;
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof(WireRecord))) return Arrival::kGone;
    std::memcpy(record, buffer.data(), sizeof(WireRecord));
    if (record->kind != kRecordSend && record->kind != kRecordPost) return Arrival::kGone;
    return Arrival::kRecord;
  }
}

void remove_pending(Window& w, int index) {
  std::copy(w.pending.begin() + index + 1, w.pending.begin() + w.pending_count,
            w.pending.begin() + index);
  --w.pending_count;
}

// Makes room by dropping the oldest connection that still has no record; its
// sender, if it ever writes, sees the connection closed. A connection with a
// record is never dropped. False when every one has a record.
bool drop_oldest_stalled(Window& w) {
  WireRecord record;
  for (int i = 0; i < w.pending_count; ++i) {
    if (peek_record(w.pending[i], &record) == Arrival::kRecord) continue;
    // A record may land between the look and the close, and would be lost
    // although its sender was told it went through. Shutting the reading
    // side first makes any later send fail at the sender; one more look
    // then tells whether a record slipped in before.
    ::shutdown(w.pending[i], SHUT_RD);
    if (peek_record(w.pending[i], &record) == Arrival::kRecord) continue;
    ::close(w.pending[i]);  // closing also leaves the epoll set
    remove_pending(w, i);
    return true;
  }
  return false;
}

bool same_post(const WireRecord& a, const WireRecord& b) {
  return a.kind == kRecordPost && b.kind == kRecordPost && a.message == b.message &&
         a.wparam == b.wparam && a.lparam == b.lparam;
}

// Queues a record that has arrived, newest last. Room is there: a
// connection is only accepted while the queue can take it and every one
// put aside.
void enqueue(Window& w, int fd, const WireRecord& record) {
  if (record.kind == kRecordPost) {
    ::close(fd);
    for (int i = 0; i < w.waiting_count; ++i) {
      if (same_post(w.waiting[(w.waiting_head + i) % kWaitingPerWindow].record, record)) return;
    }
    fd = -1;
  }
  w.waiting[(w.waiting_head + w.waiting_count) % kWaitingPerWindow] = {record, fd};
  ++w.waiting_count;
}

// Queues, oldest first, the connections put aside whose record has come
// since, and closes those that ended without one.
void enqueue_arrived_pending(Window& w) {
  WireRecord record;
  for (int i = 0; i < w.pending_count;) {
    const int fd = w.pending[i];
    const Arrival arrival = peek_record(fd, &record);
    if (arrival == Arrival::kNotYet) {
      ++i;
      continue;
    }
    remove_pending(w, i);
    if (arrival == Arrival::kGone) {
      ::close(fd);
      continue;
    }
    ::epoll_ctl(w.epoll, EPOLL_CTL_DEL, fd, nullptr);
    enqueue(w, fd, record);
  }
}

// Puts a connection aside, newest last, watched by the descriptor.
void add_pending(Window& w, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (w.pending_count == kPendingPerWindow) enqueue_arrived_pending(w);
  if ((w.pending_count == kPendingPerWindow && !drop_oldest_stalled(w)) ||
      ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    return;
  }
  w.pending[w.pending_count++] = fd;
}

// Messages of one sender come out in the order it sent them. A sender
// writes its record before it opens its next connection, so when a
// connection shows its record, every older connection of the same sender
// shows its record too: queueing the connections put aside before a newer
// one with a record keeps each sender's order, including connections put
// aside earlier because their record had not come yet.
void accept_arrivals(Window& w) {
  enqueue_arrived_pending(w);
  WireRecord record;
  while (w.waiting_count + w.pending_count < kWaitingPerWindow) {
    const int fd = ::accept4(w.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Another user's connection is dropped unread.
    if (peer_uid_or(fd, static_cast<uid_t>(-1)) != w.uid) {
      ::close(fd);
      continue;
    }
    switch (peek_record(fd, &record)) {
      case Arrival::kRecord:
        enqueue_arrived_pending(w);
        enqueue(w, fd, record);
        break;
      case Arrival::kNotYet:
        add_pending(w, fd);
        break;
      case Arrival::kGone:
        ::close(fd);
        break;
    }
  }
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

// Hands the oldest waiting record to the caller. A sent message's
// connection is kept for the answer.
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
  // Taken off the socket, so that the sender's answer is not followed by a
  // reset for unread data.
  WireRecord consumed;
  while (::recv(entry.connection, &consumed, sizeof consumed, MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  w.last_serial = w.last_serial == INT32_MAX ? 1 : w.last_serial + 1;
  w.reply_connection = entry.connection;
  w.reply_serial = w.last_serial;
  message->reply_slot = w.reply_serial;
}

bool take_message(Window& w, WindowMessage* message) {
  // The rule that keeps senders from waiting for ever on a forgotten answer.
  close_if_open(w.reply_connection);

  accept_arrivals(w);
  const bool taken = w.waiting_count > 0;
  if (taken) deliver_oldest(w, message);
  update_wake(w);
  if (!taken) set_last_error(kErrorSemTimeout);
  return taken;
}

enum class Connect { kBlocking, kNonBlocking };

// Connects to a window of this user. -1 with last error 2 (no such window),
// 5 (another user's window) or 170 (its queue is full).
int connect_to_window(WindowHandle window, Connect mode) {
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
  const AbstractAddress address = abstract_address(window_name(window).view());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    set_last_error(error == EAGAIN                                     ? kErrorBusy
                   : (error == ECONNREFUSED || error == ENOENT)        ? kErrorFileNotFound
                                                                       : kErrorGenFailure);
    return -1;
  }
  // The listener's credentials: checked before anything is written, so
  // that another user's window never sees even a post.
  if (peer_uid_or(fd, static_cast<uid_t>(-1)) != ::geteuid()) {
    ::close(fd);
    set_last_error(kErrorAccessDenied);
    return -1;
  }
  return fd;
}

bool send_record(int fd, RecordKind kind, uint32_t message, uint32_t wparam, int32_t lparam) {
  const WireRecord record{kind, message, wparam, lparam};
  ssize_t n;
  do {
    n = ::send(fd, &record, sizeof record, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof record);
}

// Reads the answer; the owner's end of the connection before it (its
// process ended, the window was destroyed, the next message was taken)
// means 0.
int32_t wait_for_answer(int fd) {
  int32_t answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof answer) ? answer : 0;
}

bool owned_by_this_thread(WindowHandle window) {
  const Window* w = own_window(window);
  return w != nullptr && w->creator_thread == this_thread_id();
}

// One line of /proc/net/unix ends with the socket's name, an abstract name
// shown with '@' for its leading zero byte. Returns the handle when the line
// is a title name with the wanted prefix and title form, else 0.
WindowHandle handle_in_line(std::string_view line, std::string_view prefix, std::string_view form) {
  const std::size_t at = line.find(prefix);
  if (at == std::string_view::npos || at == 0 || line[at - 1] != '@') return 0;
  std::string_view rest = line.substr(at + prefix.size());
  if (rest.size() < 9 || rest[8] != '/' || rest.substr(9) != form) return 0;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + 8, value, 16);
  if (error != std::errc() || end != rest.data() + 8) return 0;
  const auto handle = static_cast<WindowHandle>(value);
  return handle > 0 ? handle : 0;
}

// Handles of the title names that match, lowest first (at most
// kFindCandidates of them): the same answer for every finder, whatever order
// the kernel lists the sockets in.
constexpr std::size_t kFindCandidates = 16;
struct Candidates {
  std::array<WindowHandle, kFindCandidates> handles{};
  std::size_t count = 0;

  void add(WindowHandle h) {
    if (std::find(handles.begin(), handles.begin() + count, h) != handles.begin() + count) return;
    if (count < kFindCandidates) {
      handles[count++] = h;
    } else if (h < handles[kFindCandidates - 1]) {
      handles[kFindCandidates - 1] = h;
    } else {
      return;
    }
    std::sort(handles.begin(), handles.begin() + count);
  }
};

Candidates scan_unix_sockets(std::string_view prefix, std::string_view form) {
  Candidates found;
  const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  UniqueFd file(fd);
  // A line is at most about 190 bytes; the buffer holds many.
  std::array<char, 16384> buffer;
  std::size_t held = 0;
  auto consider = [&](std::string_view line) {
    const WindowHandle h = handle_in_line(line, prefix, form);
    if (h > 0) found.add(h);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(buffer.data() + start, '\n', held - start);
      if (newline == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data());
      consider({buffer.data() + start, end - start});
      start = end + 1;
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
    if (held == buffer.size()) held = 0;  // not a line of this file
  }
  if (held > 0) consider({buffer.data(), held});
  return found;
}

}  // namespace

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
  if (renamed < 0) {
    set_last_error(errno == EADDRINUSE ? kErrorAlreadyExists : kErrorGenFailure);
    return false;
  }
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

void window_reply(WindowHandle window, const WindowMessage& message, int32_t answer) {
  Window* w = own_window(window);
  // A stale message (already answered, or answered 0 by a later take) has
  // no connection left to answer on.
  if (w == nullptr || !message.sent || w->reply_connection < 0 ||
      message.reply_slot != w->reply_serial) {
    return;
  }
  ssize_t n;
  do {
    n = ::send(w->reply_connection, &answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  close_if_open(w->reply_connection);
}

WindowHandle window_find(const char* title) {
  if (title == nullptr || !title_fits(title)) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const uid_t uid = ::geteuid();
  const NameBuffer prefix = title_name_prefix(uid);
  const NameBuffer form = title_form(uid, title);
  const Candidates found = scan_unix_sockets(prefix.view(), form.view());
  // Any local user can bind a name that claims our user and a title. When
  // several windows match, the first one whose owner really is of our user
  // wins, so that a name planted by another user cannot hide ours.
  if (found.count == 1) return found.handles[0];
  for (std::size_t i = 0; i < found.count; ++i) {
    if (window_owner_pid(found.handles[i]) > 0) return found.handles[i];
  }
  set_last_error(kErrorFileNotFound);
  return 0;
}

bool window_send(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam,
                 int32_t* answer) {
  // The thread that takes a window's messages cannot also wait for one of
  // its answers; refusing beats waiting for ever.
  if (owned_by_this_thread(window)) {
    set_last_error(kErrorInvalidFunction);
    return false;
  }
  const int fd = connect_to_window(window, Connect::kBlocking);
  if (fd < 0) return false;
  UniqueFd connection(fd);
  const int32_t result =
      send_record(fd, kRecordSend, message, wparam, lparam) ? wait_for_answer(fd) : 0;
  if (answer) *answer = result;
  return true;
}

bool window_post(WindowHandle window, uint32_t message, uint32_t wparam, int32_t lparam) {
  const int fd = connect_to_window(window, Connect::kNonBlocking);
  if (fd < 0) return false;
  UniqueFd connection(fd);
  if (!send_record(fd, kRecordPost, message, wparam, lparam)) {
    set_last_error(kErrorFileNotFound);  // the window went in between
    return false;
  }
  return true;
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
    set_last_error(errno == ECONNREFUSED ? kErrorFileNotFound : kErrorBusy);
    return -1;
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
