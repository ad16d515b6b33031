// SPDX-License-Identifier: MIT
// Load that tests put on the machine to show faults that only a busy machine
// shows. Both kinds are bounded: they stop when the object goes out of scope.
#pragma once

#include <atomic>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kxtest {

// A thread that maps and unmaps a page without pause. Every unmapping makes
// the kernel interrupt each processor running another thread of this
// process, so those threads are stopped often and at any point, also in the
// middle of a system call, as on a loaded machine. One processor's worth of
// work while it lives.
class Interruptions {
 public:
  Interruptions();
  ~Interruptions();
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Spinning threads that keep the machine's processors busy, so that the
// programs under test compete for them.
class CpuHog {
 public:
  explicit CpuHog(unsigned threads);
  ~CpuHog();
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Other programs of the machine at work: a child process in a session of its
// own, as a desktop's other programs run (each session its own scheduling
// group where the kernel groups by session), spinning on `threads` threads
// until the object goes out of scope.
class OtherWork {
 public:
  explicit OtherWork(unsigned threads);
  ~OtherWork();
  OtherWork(const OtherWork&) = delete;
  OtherWork& operator=(const OtherWork&) = delete;

 private:
  pid_t pid_ = -1;
};

// Unix sockets that have nothing to do with the facility, as a busy desktop
// has them: a child process holds count sockets bound to names of their own
// until the object goes out of scope.
class SocketCrowd {
 public:
  explicit SocketCrowd(int count);
  ~SocketCrowd();
  SocketCrowd(const SocketCrowd&) = delete;
  SocketCrowd& operator=(const SocketCrowd&) = delete;
  // False when the child could not bind them all.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kxtest
