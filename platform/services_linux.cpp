// SPDX-License-Identifier: MIT
// Small services: error numbers, formatting, environment, time, timers,
// waiting on descriptors, logging, loading libraries.
#include "platform.h"
#include "platform_internal.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <langinfo.h>
#include <mutex>
#include <poll.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

// Most services here are thin wrappers over one system call that turn its failure into a plain
// return value, and some also leave a code in a per-thread slot for the caller to fetch on the
// same thread. A timer is a bare timerfd descriptor: it can be waited on with wait_readable,
// drained with timer_consume and must be given back through timer_close. Pausing disarms the
// descriptor and parks its schedule in a small process-wide table under one mutex, which resuming
// and closing clear again.
extern char** environ;

namespace plat {
namespace {

thread_local int32_t thread_last_error = 0;
// Bit c: the last message this thread received on channel c was verified.
thread_local std::bitset<kVerifiedChannelMax + 1> thread_verified;

bool names_equal(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? detail::EqualsIgnoringCase(a, b) : a == b;
}

}  // namespace

int32_t last_error() { return thread_last_error; }

void set_last_error(int32_t code) { thread_last_error = code; }

void set_received_verified(int32_t channel, bool verified) {
  // Channels start at 1, so bit 0 stays unused. The check has to come first because the bitset's
  // operator[] does no bounds check.
  if (channel < 1 || channel > kVerifiedChannelMax) return;
  thread_verified[static_cast<std::size_t>(channel)] = verified;
}

bool received_verified(int32_t channel) {
  if (channel < 1 || channel > kVerifiedChannelMax) return false;
  return thread_verified[static_cast<std::size_t>(channel)];
}

namespace detail {

int32_t error_from_errno(int error) {
  switch (error) {
    case ENOENT:        // no such file or program
    case ECONNREFUSED:  // an abstract name nobody listens on
    case EPIPE:         // the reader has closed the connection
    case ECONNRESET:
    case ESRCH:         // no such process
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return kErrorBadNetPath;
    case EMSGSIZE:
      return kErrorInvalidParameter;
    case EAGAIN:        // a full listen backlog, or no socket memory
      return kErrorBusy;
    case EADDRINUSE:    // the name is bound already
    case EEXIST:
      return kErrorAlreadyExists;
    default:
      return kErrorGenFailure;
  }
}

// Returns -1 so that a caller can record the error and fail in one return statement.
int32_t fail_from_errno(int error) {
  set_last_error(error_from_errno(error));
  return -1;
}

}  // namespace detail

int format(std::span<char> out, const char* pattern, ...) {
  if (out.empty()) return -1;
  va_list args;
  va_start(args, pattern);
  int n = std::vsnprintf(out.data(), out.size(), pattern, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, without the terminator. With 8 bytes, 7
  // characters fit; 8 would be cut, so the caller gets -1 and an empty string, never a truncated
  // one.
  if (n < 0 || static_cast<std::size_t>(n) >= out.size()) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

// The view points into the environment itself and runs to the entry's terminating null; changing
// the variable later can invalidate it. The first match wins, and a variable set to nothing gives
// an empty view, not nullopt.
std::optional<std::string_view> env_value(std::string_view name, bool ignore_case) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view e(*entry);
    auto eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    if (names_equal(e.substr(0, eq), name, ignore_case)) return e.substr(eq + 1);
  }
  return std::nullopt;
}

LocalTime local_time() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return {parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void sleep_ms(uint32_t milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept rest back into t, so a repeated call sleeps only what is left.
  detail::retry_interrupted([&] { return nanosleep(&t, &t); });
}

int64_t monotonic_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int timer_create(uint32_t period_ms) {
  // A zero first expiry would disarm a timerfd instead of making it fire at once.
  if (period_ms == 0) period_ms = 10;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  timespec period{static_cast<time_t>(period_ms / 1000), static_cast<long>(period_ms % 1000) * 1000000L};
  itimerspec spec{period, period};
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    close(fd);
    set_last_error(kErrorGenFailure);
    return -1;
  }
  return fd;
}

uint64_t timer_consume(int timer) {
  uint64_t expirations = 0;
  // The descriptor is non-blocking: with no expiry since the last read, the read fails and the
  // answer is 0. A successful read resets the count.
  if (read(timer, &expirations, sizeof expirations) != sizeof expirations) return 0;
  return expirations;
}

namespace {

// Paused timers and where they would expire next. The relay pauses its one
// timer; a few more cost nothing.
struct PausedTimer {
  // -1 marks a free slot.
  int fd = -1;
  int64_t period_ns = 0;
  int64_t next_ns = 0;  // CLOCK_MONOTONIC
};
std::array<PausedTimer, 16> paused_timers;
std::mutex paused_mutex;

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
timespec timespec_of(int64_t ns) { return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

}  // namespace

bool timer_pause(int timer) {
  std::lock_guard lock(paused_mutex);
  itimerspec now_set{};
  // A zero interval means disarmed or one-shot. Refusing it also keeps timer_resume from dividing
  // by zero.
  if (timer < 0 || timerfd_gettime(timer, &now_set) != 0 || ns_of(now_set.it_interval) == 0) return false;
  PausedTimer* slot = nullptr;
  for (PausedTimer& p : paused_timers) {
    if (p.fd == timer) return false;  // paused already
    if (p.fd < 0 && slot == nullptr) slot = &p;
  }
  if (slot == nullptr) return false;
  const itimerspec off{};
  // it_value is the time remaining, so adding the current time gives an absolute expiry. Disarming
  // would lose it, hence it was read beforehand.
  const int64_t next = monotonic_ns() + ns_of(now_set.it_value);
  // The slot is filled only once the timer is really off. Setting the timer also discards
  // expirations not yet consumed.
  if (timerfd_settime(timer, 0, &off, nullptr) != 0) return false;
  *slot = {timer, ns_of(now_set.it_interval), next};
  return true;
}

bool timer_resume(int timer) {
  std::lock_guard lock(paused_mutex);
  for (PausedTimer& p : paused_timers) {
    if (p.fd != timer || timer < 0) continue;
    // The first expiry of the old schedule still ahead.
    const int64_t now = monotonic_ns();
    int64_t next = p.next_ns;
    // Keeps the old phase and skips what was missed: next 100, period 30, now 170 gives 100 + (70
    // / 30 + 1) * 30 = 190.
    if (next <= now) next += ((now - next) / p.period_ns + 1) * p.period_ns;
    const itimerspec spec{timespec_of(p.period_ns), timespec_of(next)};
    p = PausedTimer{};
    return timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
  }
  return false;
}

void timer_close(int timer) {
  if (timer < 0) return;
  {
    // The slot is cleared before the close, as the kernel may hand the same number to a new timer,
    // which would then look paused already.
    std::lock_guard lock(paused_mutex);
    for (PausedTimer& p : paused_timers) {
      if (p.fd == timer) p = PausedTimer{};
    }
  }
  close(timer);
}

int wait_readable(std::span<const int> descriptors, std::span<bool> ready, int timeout_ms) {
  constexpr std::size_t kMaxWaited = 16;
  if (descriptors.size() > kMaxWaited || ready.size() < descriptors.size()) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  pollfd polled[kMaxWaited];
  for (std::size_t i = 0; i < descriptors.size(); ++i) polled[i] = {descriptors[i], POLLIN, 0};
  int n = poll(polled, descriptors.size(), timeout_ms);
  // Runs before the error check so that ready is filled in on failure and timeout too. Hang-ups
  // and errors count as ready, since a read would then return without blocking.
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    ready[i] = n > 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (n < 0) {
    // A signal looks like a timeout to the caller, possibly before timeout_ms has passed.
    if (errno == EINTR) return 0;
    set_last_error(kErrorGenFailure);
    return -1;
  }
  return n;
}

void log_error(const char* program, const char* text) {
  std::fprintf(stderr, "%s: %s\n", program, text);
  std::fflush(stderr);
  // The system log is optional: without a log daemon the call drops the line.
  if (!stderr_is_journal()) syslog(LOG_USER | LOG_ERR, "%s: %s", program, text);
}

// RTLD_NOW makes unresolved functions fail the load here rather than at their first call.
void* library_load(const char* file_name) { return dlopen(file_name, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const char* name) {
  // dlsym takes a null handle as a search of the default scope on glibc, so a failed load could
  // otherwise yield some other library's symbol.
  return library ? dlsym(library, name) : nullptr;
}

const char* locale_character_set() { return nl_langinfo(CODESET); }

const char* library_error() {
  // dlerror clears the error it returns, so a second call in a row gives "".
  const char* text = dlerror();
  return text ? text : "";
}

}  // namespace plat
