// SPDX-License-Identifier: MIT
#include "testsupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts child processes with their output on a pipe, reads that output line by line, and makes
// sure they are ended and reaped. Child::spawn prepares the environment and then goes through
// Child::fork_function, so both kinds of child share the same pipe and the same tie to the test's
// life. read_line keeps bytes that are not yet a whole line in `pending_` for the next call, and
// wait_ready is built on it. `reaped_` records that wait_exit has collected the child, after which
// its process id must not be signalled or waited for again. Waits work against a steady-clock
// deadline, which patient_ms can stretch for slow or busy machines.
extern char** environ;

namespace kxtest {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". The last part of a
// millisecond rounds down to 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The build's own slowness: 1 unless the build says otherwise.
double build_scale() {
  const char* text = std::getenv("KX_TEST_TIME_SCALE");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Empty text, trailing characters ("2x"), values below 1 and NaN all fall back to 1, so this
  // setting can lengthen a wait but not shorten it.
  return end != text && *end == '\0' && scale >= 1 ? scale : 1;
}

// Runnable work per processor over the last minute, at least 1 and at most
// 4: a machine twice as busy as it has processors gives each wait twice as
// long.
double load_scale() {
  double load = 0;
  FILE* file = std::fopen("/proc/loadavg", "re");
  if (file == nullptr) return 1;
  const bool read = std::fscanf(file, "%lf", &load) == 1;
  std::fclose(file);
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (!read || processors <= 0) return 1;
  // A load of 6 on 4 processors gives 1.5; a load of 1 on 4 gives 1, not 0.25.
  return std::clamp(load / static_cast<double>(processors), 1.0, 4.0);
}

}  // namespace

int patient_ms(int ms) {
  // Zero stays zero, so a caller that wants a single look still gets one.
  if (ms <= 0) return ms;
  const double scaled = ms * build_scale() * load_scale();
  // Converting a double beyond int's range is undefined, so such a product, an infinite one
  // included, ends at INT_MAX. Otherwise 5000 ms at scales 2 and 1.5 becomes 15000.
  return scaled >= INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  // The "x" keeps the numbers apart: process 12 with counter 34 and process 123 with counter 4
  // would otherwise give the same name.
  return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

std::string bin_dir() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

Child Child::fork_function(const std::function<int()>& body) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends when a program is executed, while the copy that dup2 makes as
  // stdout does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // The pipe's write end becomes stdout; the child dies with the test.
    dup2(fds[1], STDOUT_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // _exit skips the exit handlers and stdio buffers copied from the test, which would otherwise
    // run or be written a second time.
    _exit(body());
  }
  // While the parent held the write end, read_line would never see the end of the output.
  close(fds[1]);
  return Child(pid, fds[0]);
}

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::vector<std::string>& unset_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : unset_env) drop |= (name == u);
    // An added "KX=1" drops an inherited "KX=0", so the program does not get the name twice.
    for (const auto& x : extra_env) drop |= (name == std::string_view(x).substr(0, x.find('=')));
    if (!drop) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These arrays point into the strings of `argv` and `env`, so neither may change from here until
  // execve.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  return fork_function([&] {
    // execve does not search PATH, so argv[0] must be a path. It returns only on failure, and the
    // child then exits with 127, as a shell does for a command not found.
    execve(cargv[0], cargv.data(), cenv.data());
    return 127;
  });
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), reaped_(other.reaped_),
      pending_(std::move(other.pending_)) {
  // The emptied source must neither kill the child nor close the pipe when it is destroyed.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Destroying the old value first kills and reaps the child held so far; the self-assignment
    // check keeps that from hitting the child being moved.
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> Child::read_line(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Lines already read are handed out before polling, so they come even with a timeout of 0 or
    // after the pipe has closed.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      // Text left without a final newline is still returned as a last line; the call after that
      // gives nullopt.
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::wait_ready(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(patient_ms(timeout_ms));
  for (;;) {
    // All lines share one deadline, so a child that keeps printing other things cannot extend the
    // wait.
    auto line = read_line(remaining_ms(deadline));
    if (!line) return false;
    if (*line == "ready") return true;
  }
}

std::optional<int> Child::wait_exit(int timeout_ms) {
  // The code is handed out once: after a successful wait, another call gives nullopt.
  if (reaped_) return std::nullopt;
  auto code = wait_pid_exit(pid_, timeout_ms);
  if (code) reaped_ = true;
  return code;
}

void Child::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

void say(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  // One direct write carries the line and its newline, since _exit would not flush a stdio buffer.
  ssize_t ignored = write(STDOUT_FILENO, s.data(), s.size());
  (void)ignored;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::optional<int> wait_pid_exit(pid_t pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) {
      // Not ours to wait for: report its end once it has gone.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
    }
    // Checked after the look at the process, so a timeout of 0 still looks once.
    if (remaining_ms(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void kill_and_reap(pid_t pid) {
  // kill takes 0 as the caller's process group and -1 as every process it may signal, so such
  // values must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  // Only an interruption repeats the wait; for a process that is not a child waitpid fails with
  // ECHILD and the loop ends.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool is_root() { return geteuid() == 0; }

bool can_make_namespaces() {
  if (!is_root()) return false;
  // Tried in a child, so that this process keeps its own namespaces.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kxtest
