#include "machine_load.h"

#include <sys/mman.h>

namespace kxtest {

Interruptions::Interruptions()
    : thread_([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
          void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (page == MAP_FAILED) continue;
          *static_cast<volatile char*>(page) = 1;  // mapped for real, so unmapping flushes it
          ::munmap(page, 4096);
        }
      }) {}

Interruptions::~Interruptions() {
  stop_ = true;
  thread_.join();
}

CpuHog::CpuHog(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      volatile unsigned long spin = 0;
      while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
}

CpuHog::~CpuHog() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

}  // namespace kxtest
