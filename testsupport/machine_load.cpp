// SPDX-License-Identifier: MIT
#include "machine_load.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxtest {

// The thread reads stop_ as soon as it starts; stop_ is declared before thread_ and so is already
// initialized.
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
  // The flag must be set before the join, which would otherwise wait forever on an endless loop.
  stop_ = true;
  thread_.join();
}

CpuHog::CpuHog(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // volatile makes each addition a real memory access, so the compiler cannot drop the loop's
      // work.
      volatile unsigned long spin = 0;
      while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
}

CpuHog::~CpuHog() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

OtherWork::OtherWork(unsigned threads) {
  pid_ = ::fork();
  // The parent leaves here, also with -1 after a failed fork. Everything below runs in the child,
  // which never returns from this constructor.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setsid();
  // Other programs run wherever the scheduler puts them, also when the bench
  // itself is pinned.
  cpu_set_t everywhere;
  CPU_ZERO(&everywhere);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &everywhere);
  ::sched_setaffinity(0, sizeof everywhere, &everywhere);
  std::vector<std::thread> spinners;
  // Counting starts at 1 because the child's first thread spins too: 4 threads are 3 spinners and
  // the loop at the end.
  for (unsigned i = 1; i < threads; ++i) {
    spinners.emplace_back([] {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    });
  }
  volatile unsigned long spin = 0;
  for (;;) spin = spin + 1;
}

OtherWork::~OtherWork() {
  // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

SocketCrowd::SocketCrowd(int count) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to 64 above count, capped by the hard limit, and never lowers it: for
    // 1000 sockets a soft limit of 1024 becomes 1064.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 64));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    char ok = 1;
    for (int i = 0; i < count && ok; ++i) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace:
      // no file is created, and the name goes when its socket closes.
      const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                       "kx-crowd/%d/%d", static_cast<int>(::getpid()), i);
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // The length must end with the name, since trailing zeros would count as part of an abstract
      // name. "kx-crowd/1234/7" has 15 characters, so 1 + 15 bytes follow the family field.
      ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0;
    }
    if (::write(done[1], &ok, 1) != 1) _exit(1);
    for (;;) ::pause();
  }
  ::close(done[1]);
  char ok = 0;
  // Blocks until the child has tried its binds. With the parent's write end closed, a child that
  // dies early gives end of file instead of a hang, and ready_ stays false.
  ready_ = pid_ > 0 && ::read(done[0], &ok, 1) == 1 && ok == 1;
  ::close(done[0]);
}

SocketCrowd::~SocketCrowd() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace kxtest
