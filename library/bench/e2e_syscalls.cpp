// SPDX-License-Identifier: MIT
// The receiver's system calls per received message, counted with ptrace.
#include "e2e_bench.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

namespace e2ebench {
namespace {

// System calls of the receiver, counted by a thread of this process that
// traces it: entries per system call number.
constexpr int kSyscallNumbers = 512;
// Shared by the measuring thread, which raises stop and reads entries, and the tracer thread,
// which sets attached and counts.
struct SyscallCounts {
  std::atomic<bool> stop{false};
  std::atomic<bool> attached{false};
  std::array<std::atomic<int64_t>, kSyscallNumbers> entries{};
};

// Runs on one thread from attach to detach, because the kernel accepts ptrace requests for a
// process only from the thread that attached to it.
void TraceSyscalls(pid_t pid, SyscallCounts* counts) {
  // Seizing does not stop the receiver, hence the interrupt that follows. TRACESYSGOOD sets bit
  // 0x80 in the signal of system call stops, which tells them from a real SIGTRAP.
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return;
  ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status = 0;
  if (::waitpid(pid, &status, __WALL) != pid) return;
  // Set only once the receiver has stopped under the tracer; MeasureReceiverSyscalls sends no
  // further message before that.
  counts->attached = true;
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  for (;;) {
    if (::waitpid(pid, &status, __WALL) != pid || WIFEXITED(status) || WIFSIGNALED(status)) return;
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      // A system call stops the receiver twice, at entry and at exit. Counting entries alone keeps
      // one call from counting as two.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr < kSyscallNumbers) {
        counts->entries[info.entry.nr].fetch_add(1, std::memory_order_relaxed);
      }
      // Looked at only in a system call stop, as detaching needs a stopped process. An idle
      // receiver still gets here soon, because its wait for messages ends after 100 ms.
      if (counts->stop) {
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return;
      }
    } else if ((status >> 16) != PTRACE_EVENT_STOP) {
      // A signal on its way to the receiver is handed on when it resumes, or it would be lost.
      // Stops of the tracing itself, such as the one from the interrupt, deliver nothing.
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
}

const char* SyscallName(int nr) {
  switch (nr) {
    case SYS_poll: return "poll";
    case SYS_ppoll: return "ppoll";
    case SYS_epoll_wait: return "epoll_wait";
    case SYS_epoll_pwait: return "epoll_pwait";
    case SYS_recvmmsg: return "recvmmsg";
    case SYS_recvmsg: return "recvmsg";
    case SYS_recvfrom: return "recvfrom";
    case SYS_sendto: return "sendto";
    case SYS_sendmsg: return "sendmsg";
    case SYS_accept4: return "accept4";
    case SYS_close: return "close";
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_ioctl: return "ioctl";
    case SYS_socket: return "socket";
    case SYS_connect: return "connect";
    case SYS_getsockopt: return "getsockopt";
    case SYS_openat: return "openat";
    case SYS_epoll_ctl: return "epoll_ctl";
    default: return nullptr;
  }
}

}  // namespace

// Messages sent one at a time, each after the previous one was received;
// prints the receiver's system calls per message, by system call.
bool MeasureReceiverSyscalls(int32_t channel, int32_t interval, int messages) {
  const pid_t receiver = StartReceiver(channel, interval);
  if (receiver <= 0) {
    std::fprintf(stderr, "e2e_bench: channel %d cannot be opened\n", static_cast<int>(channel));
    return false;
  }
  bool complete = SendStamped(channel) && WaitReceived(1, 5000);
  auto* counts = new SyscallCounts;
  std::thread tracer(TraceSyscalls, receiver, counts);
  while (!counts->attached && complete) {
    plat::sleep_ms(1);
    if (::kill(receiver, 0) != 0) complete = false;
  }
  // Twenty warm-up messages under trace, before the snapshot below, so they stay out of the
  // figures. One message was already received, so the first of these waits for a count of 2.
  for (int i = 0; complete && i < 20; ++i) complete = SendStamped(channel) && WaitReceived(i + 2, 5000);
  std::array<int64_t, kSyscallNumbers> before{};
  for (int nr = 0; nr < kSyscallNumbers; ++nr) before[nr] = counts->entries[nr].load();
  const int64_t base = g_shared->received.load();
  for (int i = 1; complete && i <= messages; ++i) {
    complete = SendStamped(channel) && WaitReceived(base + i, 10 * interval + 5000);
  }
  int64_t total = 0;
  std::vector<std::pair<int64_t, int>> by_call;
  for (int nr = 0; nr < kSyscallNumbers; ++nr) {
    // Only calls since the snapshot: an entry that went from 40 to 240 over 100 messages counts
    // 200 and prints as 2.00.
    const int64_t n = counts->entries[nr].load() - before[nr];
    if (n == 0) continue;
    total += n;
    by_call.push_back({n, nr});
  }
  // The tracer must be gone before counts is freed, since it still writes there, and before
  // StopReceiver, so that two threads do not wait for the same child.
  counts->stop = true;
  tracer.join();
  delete counts;
  StopReceiver(receiver);
  if (!complete) {
    if (!g_interrupted) std::fprintf(stderr, "e2e_bench: a message was lost while its receiver was traced\n");
    return false;
  }
  // Reverse iterators sort in descending order, so the most frequent call is printed first.
  std::sort(by_call.rbegin(), by_call.rend());
  std::printf("receiver system calls per received message (interval %d ms, %d messages): %.2f (goal <= 8):",
              static_cast<int>(interval), messages, static_cast<double>(total) / messages);
  for (const auto& [n, nr] : by_call) {
    const char* name = SyscallName(nr);
    if (name) {
      std::printf(" %s %.2f", name, static_cast<double>(n) / messages);
    } else {
      std::printf(" #%d %.2f", nr, static_cast<double>(n) / messages);
    }
  }
  std::printf("\n");
  return true;
}

}  // namespace e2ebench
