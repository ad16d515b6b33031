// Load that tests put on the machine to show faults that only a busy machine
// shows. Both kinds are bounded: they stop when the object goes out of scope.
#pragma once

#include <atomic>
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

}  // namespace kxtest
