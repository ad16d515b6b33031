// SPDX-License-Identifier: MIT
// Kept programs: programs that are started again when they die.
//
// Each kept program holds the writing end of a pipe of its own, its
// lifeline, passed to it as "lifeline". It writes 'R' once it is ready and
// 'E' just before it ends orderly. Its process descriptor tells when it has
// ended, whoever reaps it (it runs detached); what came on the lifeline by
// then tells how: an 'E' means it chose to end, anything else that it was
// killed or crashed, and it is started again from the keeping thread.
//
// The thread is started with the first kept program and sleeps in poll on
// the process descriptors, the lifelines of programs not ready yet and an
// event descriptor that wakes it when the table changes. It takes no signal
// meant for the application. It ends when the process ends or the library
// is unloaded.
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace plat {
namespace {

// A process keeps at most one program per channel, and a few more.
constexpr std::size_t kKeptMax = 260;
// Deaths before ready, in a row, after which a program is given up.
constexpr int kGiveUpAfter = 3;

constexpr char kReady = 'R';
constexpr char kEnding = 'E';
// How long a start that timed out waits for the program it killed to end:
// a killed process ends within moments even on a busy machine; this only
// bounds one stuck in the kernel.
constexpr int kKilledProgramEndsMs = 5000;

struct Kept {
  bool used = false;
  uint16_t generation = 0;
  KeptState state = KeptState::ended;
  bool keeping = false;  // started again when it dies
  bool said_ending = false;
  bool restarting = false;  // the thread is starting it again, outside the lock
  int failures = 0;         // deaths before ready, in a row
  int32_t restarts = 0;
  pid_t pid = -1;
  int watch = -1;     // process descriptor of the current process
  int lifeline = -1;  // reading end, while it may still say something
  std::array<char, kKeptCommandLineMax + 1> command_line{};
  std::array<PassedDescriptor, kPassedMax> passed{};
  std::array<std::array<char, 16>, kPassedMax> names{};
  std::size_t passed_count = 0;
  const void* beside = nullptr;  // where the program is looked for (start_program_passing)
};

std::mutex table_mutex;
std::condition_variable changed;  // a state changed, or a restart ended
std::array<Kept, kKeptMax> table;

int wake = -1;  // the keeping thread's event descriptor; -1 while it does not run
pthread_t keeper{};
bool stopping = false;

constexpr int32_t kGenerationMask = 0x3FFF;

int32_t make_handle(std::size_t index, uint16_t generation) {
  return static_cast<int32_t>((generation & kGenerationMask) << 16) | static_cast<int32_t>(index + 1);
}

Kept* find(int32_t handle) {
  if (handle <= 0) return nullptr;
  const auto index = static_cast<std::size_t>(handle & 0xFFFF);
  if (index == 0 || index > table.size()) return nullptr;
  Kept& entry = table[index - 1];
  if (!entry.used || (entry.generation & kGenerationMask) != ((handle >> 16) & kGenerationMask)) return nullptr;
  return &entry;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void wake_keeper() {
  if (wake < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(wake, &one, sizeof one);
  (void)ignored;
}

// Reads what the lifeline holds: sets ready and ending as they were said.
// False once the program's end has been seen (end of file).
bool read_lifeline(int fd, bool* ready, bool* ending) {
  std::array<char, 16> said{};
  for (;;) {
    const ssize_t n = read(fd, said.data(), said.size());
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (said[i] == kReady) *ready = true;
        if (said[i] == kEnding) *ending = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // nothing more for now; 0: the writing end is gone
  }
}

// Starts a program with a fresh lifeline. Its process id and the reading
// ends of the lifeline and the process descriptor, or the start's error.
struct Start {
  int32_t error = 0;
  pid_t pid = -1;
  int watch = -1;
  int lifeline = -1;
};

Start start(const char* command_line, std::span<const PassedDescriptor> passed, const void* beside) {
  Start result;
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.error = detail::error_from_errno(errno);
    return result;
  }
  std::array<PassedDescriptor, kPassedMax + 1> all{};
  std::copy(passed.begin(), passed.end(), all.begin());
  all[passed.size()] = {pipe_ends[1], "lifeline"};
  pid_t pid = -1;
  const int32_t started = start_program_passing(command_line, std::span(all).first(passed.size() + 1), &pid, beside);
  close(pipe_ends[1]);  // the program's alone: its end tells when it has gone
  if (started < 32) {
    close(pipe_ends[0]);
    result.error = started == 0 ? kErrorGenFailure : started;
    return result;
  }
  result.pid = pid;
  result.lifeline = pipe_ends[0];
  result.watch = process_watch(pid);  // -1 when it has ended already
  return result;
}

// The keeping thread's work for a program whose process has ended: start
// it again unless it chose to end or keeps dying before it is ready. Called
// with the lock held; unlocks it around the start.
void on_end(std::unique_lock<std::mutex>& lock, Kept& entry) {
  bool ready = entry.state == KeptState::ready;
  if (entry.lifeline >= 0) read_lifeline(entry.lifeline, &ready, &entry.said_ending);
  close_fd(entry.lifeline);
  close_fd(entry.watch);
  entry.pid = -1;
  if (!ready && entry.state == KeptState::starting) ++entry.failures;
  if (!entry.keeping || entry.said_ending || entry.failures >= kGiveUpAfter) {
    entry.state = KeptState::ended;
    changed.notify_all();
    return;
  }
  entry.state = KeptState::starting;
  entry.restarting = true;
  // A copy: the entry may not be touched outside the lock.
  std::array<char, kKeptCommandLineMax + 1> command_line = entry.command_line;
  std::array<PassedDescriptor, kPassedMax> passed = entry.passed;
  const std::size_t count = entry.passed_count;
  const void* beside = entry.beside;
  lock.unlock();
  Start started = start(command_line.data(), std::span(passed).first(count), beside);
  lock.lock();
  entry.restarting = false;
  ++entry.restarts;
  if (started.error != 0) {
    entry.state = KeptState::ended;
  } else {
    entry.pid = started.pid;
    entry.watch = started.watch;
    entry.lifeline = started.lifeline;
    if (entry.watch < 0) ++entry.failures;  // gone already; the lifeline tells the rest
  }
  changed.notify_all();
}

void* keep(void*) {
  std::array<pollfd, 2 * kKeptMax + 1> watched{};
  std::array<std::size_t, 2 * kKeptMax + 1> owner{};
  std::array<bool, kKeptMax> handled{};
  std::unique_lock lock(table_mutex);
  while (!stopping) {
    std::size_t count = 0;
    watched[count++] = {wake, POLLIN, 0};
    for (std::size_t i = 0; i < table.size(); ++i) {
      Kept& entry = table[i];
      if (!entry.used || entry.restarting) continue;
      if (entry.watch >= 0) {
        owner[count] = i;
        watched[count++] = {entry.watch, POLLIN, 0};
      }
      // Its readiness, or, unwatched, its end.
      if (entry.lifeline >= 0 && (entry.state == KeptState::starting || entry.watch < 0)) {
        owner[count] = i;
        watched[count++] = {entry.lifeline, POLLIN, 0};
      }
    }
    lock.unlock();
    const int n = poll(watched.data(), count, -1);
    lock.lock();
    if (n < 0) continue;  // EINTR; nothing else can fail with valid descriptors
    if (watched[0].revents != 0) {
      uint64_t counter = 0;
      ssize_t ignored = read(wake, &counter, sizeof counter);
      (void)ignored;
    }
    // One look per program and round: a start replaces its descriptors,
    // whose numbers a later entry of this round may then name.
    handled.fill(false);
    for (std::size_t k = 1; k < count; ++k) {
      if (watched[k].revents == 0 || handled[owner[k]]) continue;
      Kept& entry = table[owner[k]];
      if (!entry.used || entry.restarting) continue;
      handled[owner[k]] = true;
      if (watched[k].fd == entry.watch) {
        on_end(lock, entry);
        continue;
      }
      bool ready = false;
      const bool open = read_lifeline(entry.lifeline, &ready, &entry.said_ending);
      if (ready && entry.state == KeptState::starting) {
        entry.state = KeptState::ready;
        entry.failures = 0;
        changed.notify_all();
      }
      if (open) continue;
      if (entry.watch < 0) {
        on_end(lock, entry);  // unwatched: its end is the pipe's
      } else {
        close_fd(entry.lifeline);  // said all it will; the watch tells the end
      }
    }
  }
  return nullptr;
}

// A fork of this process has no keeping thread and keeps nothing of its
// parent's: it starts afresh at its first kept program. With the lock held.
pid_t keeper_process = 0;

void forget_after_fork() {
  if (keeper_process == 0 || keeper_process == getpid()) return;
  keeper_process = 0;
  wake = -1;
  stopping = false;
  for (Kept& entry : table) entry = {};
}

// Starts the keeping thread once; with the lock held.
bool start_keeper() {
  forget_after_fork();
  if (wake >= 0) return true;
  keeper_process = getpid();
  wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  sigset_t all, previous;
  sigfillset(&all);
  bool ok = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  if (ok) {
    ok = pthread_create(&keeper, nullptr, keep, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!ok) close_fd(wake);
  return ok;
}

// Ends the thread when the process ends or the library is unloaded, before
// the table goes away. Kept programs are not started again from then on.
struct KeeperEnd {
  ~KeeperEnd() {
    std::unique_lock lock(table_mutex);
    if (wake < 0) return;
    stopping = true;
    wake_keeper();
    lock.unlock();
    pthread_join(keeper, nullptr);
    close_fd(wake);
  }
} keeper_end;

void report(char what) {
  static const int lifeline = inherited_descriptor("lifeline");
  if (lifeline < 0) return;
  ssize_t ignored = write(lifeline, &what, 1);
  (void)ignored;
}

}  // namespace

int32_t keep_program(const char* command_line, std::span<const PassedDescriptor> passed, int ready_timeout_ms,
                     pid_t* started, const void* beside) {
  if (started) *started = -1;
  if (command_line == nullptr || std::strlen(command_line) > kKeptCommandLineMax || passed.size() >= kPassedMax) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  std::size_t index = 0;
  {
    std::lock_guard lock(table_mutex);
    if (!start_keeper()) {
      set_last_error(kErrorGenFailure);
      return -1;
    }
    const auto free = std::find_if(table.begin(), table.end(), [](const Kept& e) { return !e.used; });
    if (free == table.end()) {
      set_last_error(kErrorNotEnoughMemory);
      return -1;
    }
    index = static_cast<std::size_t>(free - table.begin());
    const uint16_t generation = free->generation;
    *free = {};
    free->generation = generation;
    free->used = true;  // reserved; the thread passes over it until it has a process
    free->restarting = true;
  }
  Kept& entry = table[index];
  const auto forget = [&entry] {
    std::lock_guard lock(table_mutex);
    const uint16_t generation = static_cast<uint16_t>(entry.generation + 1);
    entry = {};
    entry.generation = generation;
  };

  Start first = start(command_line, passed, beside);
  if (first.error != 0) {
    forget();
    set_last_error(first.error);
    return -1;
  }
  // Ready, or ended, or out of time: the lifeline and the process tell.
  bool ready = false, ending = false, open = true;
  const int64_t deadline = monotonic_us() + int64_t{ready_timeout_ms} * 1000;
  while (!ready && open) {
    const int64_t left_ms = (deadline - monotonic_us() + 999) / 1000;
    if (left_ms <= 0) break;
    std::array<pollfd, 2> watched{{{first.lifeline, POLLIN, 0}, {first.watch, POLLIN, 0}}};
    const int n = poll(watched.data(), first.watch >= 0 ? 2 : 1, static_cast<int>(left_ms));
    if (n < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) open = read_lifeline(first.lifeline, &ready, &ending);
    if (!ready && first.watch >= 0 && watched[1].revents != 0) {
      read_lifeline(first.lifeline, &ready, &ending);
      open = false;
    }
  }
  if (!ready) {
    if (first.watch >= 0) {
      if (open) {
        // Killed, and waited for: it holds the passed descriptors (a
        // relay's inbox names among them) until it has ended, and a caller
        // that starts it again at once must find them free.
        process_watch_kill(first.watch);
        pollfd ended{first.watch, POLLIN, 0};
        while (poll(&ended, 1, kKilledProgramEndsMs) < 0 && errno == EINTR) {
        }
      }
      close(first.watch);
    }
    close(first.lifeline);
    forget();
    set_last_error(open ? kErrorSemTimeout : kErrorInvalidFunction);
    return -1;
  }

  std::unique_lock lock(table_mutex);
  entry.state = KeptState::ready;
  entry.keeping = true;
  entry.said_ending = ending;
  entry.restarting = false;
  entry.pid = first.pid;
  entry.watch = first.watch;
  entry.lifeline = first.lifeline;
  std::memcpy(entry.command_line.data(), command_line, std::strlen(command_line) + 1);
  for (std::size_t i = 0; i < passed.size(); ++i) {
    std::memcpy(entry.names[i].data(), passed[i].name, std::strlen(passed[i].name) + 1);
    entry.passed[i] = {passed[i].fd, entry.names[i].data()};
  }
  entry.passed_count = passed.size();
  entry.beside = beside;
  if (started) *started = entry.pid;
  const int32_t handle = make_handle(index, entry.generation);
  if (entry.watch < 0) on_end(lock, entry);  // ended between its report and the watch
  wake_keeper();
  return handle;
}

KeptState kept_program_state(int32_t kept, pid_t* pid) {
  std::lock_guard lock(table_mutex);
  const Kept* entry = find(kept);
  if (pid) *pid = entry != nullptr ? entry->pid : -1;
  return entry != nullptr ? entry->state : KeptState::ended;
}

bool kept_program_wait_ready(int32_t kept, int timeout_ms) {
  std::unique_lock lock(table_mutex);
  // Ready, and its process still runs: one that has just died counts as
  // being started again, whether or not the thread has seen its end yet.
  const auto ready = [](const Kept& entry) {
    return entry.state == KeptState::ready && !entry.restarting &&
           (entry.watch < 0 || !process_watch_ended(entry.watch));
  };
  const auto settled = [kept, &ready] {
    const Kept* entry = find(kept);
    return entry == nullptr || entry->state == KeptState::ended || ready(*entry);
  };
  changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
  const Kept* entry = find(kept);
  return entry != nullptr && ready(*entry);
}

int32_t kept_program_restarts(int32_t kept) {
  std::lock_guard lock(table_mutex);
  const Kept* entry = find(kept);
  return entry != nullptr ? entry->restarts : 0;
}

int kept_program_release(int32_t kept) {
  std::unique_lock lock(table_mutex);
  Kept* entry = find(kept);
  if (entry == nullptr) return -1;
  entry->keeping = false;
  // A start under way ends first: its process is the one to hand back.
  changed.wait(lock, [entry] { return !entry->restarting; });
  int watch = entry->watch;
  entry->watch = -1;
  if (watch >= 0 && process_watch_ended(watch)) close_fd(watch);
  close_fd(entry->lifeline);
  const uint16_t generation = static_cast<uint16_t>(entry->generation + 1);
  *entry = {};
  entry->generation = generation;
  wake_keeper();
  return watch;
}

void program_report_ready() { report(kReady); }

void program_report_ending() { report(kEnding); }

}  // namespace plat
