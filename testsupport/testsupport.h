// SPDX-License-Identifier: MIT
// Helpers for process-level tests: names that no other test uses at the same
// time, child processes that announce "ready", and clean-up of every process
// a test started, also when the test fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kxtest {

// A safety-net deadline for a wait that ends as soon as what it waits for has
// happened: ms stretched by how much slower this build runs (the factor
// KX_TEST_TIME_SCALE that sanitizer builds give every test) and by how much
// more work the machine has than processors right now, so that only a wait
// that truly hangs runs out. Never for a wait that is meant to run out (that
// nothing arrives), nor for a bound that the test checks.
int patient_ms(int ms);

// A name unique to this process and call: prefix, process id, counter.
std::string unique_name(std::string_view prefix);

// Directory of the running test program: the build's bin/, where every
// program and shared library of the build lands.
std::string bin_dir();

// A child process whose standard output is a pipe to the test. Destroying it
// kills (SIGKILL) and reaps the child if it still runs.
class Child {
 public:
  // Runs body in a forked child; the child exits with body's result. The
  // child may print lines (e.g. "ready") with say().
  static Child fork_function(const std::function<int()>& body);

  // Starts a program; extra_env entries ("NAME=value") are added to, or
  // replace, the inherited environment; unset_env names are removed.
  static Child spawn(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {},
                     const std::vector<std::string>& unset_env = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Next line of the child's stdout without its newline; nullopt on timeout
  // or end of output.
  std::optional<std::string> read_line(int timeout_ms);

  // Waits for a line that is exactly "ready"; earlier lines are skipped. The
  // timeout is a safety net, stretched by patient_ms.
  bool wait_ready(int timeout_ms = 5000);

  // Exit code (or 128 + signal) once the child ended; nullopt on timeout.
  std::optional<int> wait_exit(int timeout_ms);

  // Sends a signal to the child.
  void signal(int signo) const;

 private:
  Child(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// In a forked child: writes a line to stdout at once (unbuffered).
void say(std::string_view line);

// Makes this process the reaper of its orphaned descendants, so that detached
// grandchildren (relays started by the library) can be waited for by pid.
void become_subreaper();

// Waits for a descendant (child or reparented grandchild) to end; its exit
// code (or 128 + signal), nullopt on timeout.
std::optional<int> wait_pid_exit(pid_t pid, int timeout_ms);

// Kills a process and reaps it when it is ours to reap.
void kill_and_reap(pid_t pid);

// True when the process runs as root (tests that need it skip otherwise).
bool is_root();

// True when this machine lets the test make network and UTS namespaces
// (root, and a sandbox that allows them); tests of several machines on one
// skip otherwise.
bool can_make_namespaces();

}  // namespace kxtest
