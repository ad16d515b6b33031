// SPDX-License-Identifier: MIT
// Sends of several threads at once: KXSendData from 8 threads, each to a
// channel of its own (241-248), against one thread sending alone, in
// alternating rounds of the same run, while reader processes drain the
// inboxes as relays would. Prints both rates and their ratio (goal: 8
// threads at least 4 times one). Run by hand: threads_bench [--messages N].
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_arguments.h"
#include "kxcall.h"
#include "platform.h"

namespace {

constexpr int kThreads = 8;
constexpr int32_t kFirstChannel = 241;
constexpr int kRounds = 5;
constexpr int32_t kBody = 76;
// Each sender stays this far ahead of its reader at most, well inside the
// inbox's depth, so that no write ever meets a full queue.
constexpr int64_t kMaxAhead = 1000;

struct ReaderState {
  std::atomic<int64_t> received{0};
  std::atomic<int> inbox{0};  // 1 made, -1 failed, 0 not yet
};
ReaderState* g_readers = nullptr;

[[noreturn]] void Drain(pid_t parent, int index) {
  static std::array<std::byte, 70000> buffer;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(1);
  std::array<char, 64> path{};
  plat::format(path, "\\\\.\\mailslot\\PelmR%03d", kFirstChannel + index);
  const int32_t inbox = plat::mailslot_create(path.data());
  g_readers[index].inbox = inbox > 0 ? 1 : -1;
  if (inbox <= 0) _exit(1);
  // An idle reader sleeps on its inbox's arrivals rather than spinning, so
  // that readers and senders do not take more processors than there are.
  for (;;) {
    int32_t count = 0;
    if (plat::mailslot_read(inbox, buffer, &count)) {
      g_readers[index].received.fetch_add(1, std::memory_order_release);
    } else if (const std::optional<int> arrival = plat::mailslot_arrival_descriptor(inbox)) {
      const std::array<int, 1> watched = {*arrival};
      std::array<bool, 1> ready{};
      plat::wait_readable(watched, ready, 10);
    } else {
      std::this_thread::yield();
    }
  }
}

bool StartReaders(std::vector<pid_t>& readers) {
  void* shared = ::mmap(nullptr, sizeof(ReaderState) * kThreads, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  g_readers = new (shared) ReaderState[kThreads];
  const pid_t parent = ::getpid();
  for (int i = 0; i < kThreads; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) Drain(parent, i);
    if (pid < 0) return false;
    readers.push_back(pid);
    while (g_readers[i].inbox.load() == 0) std::this_thread::yield();
    if (g_readers[i].inbox.load() != 1) return false;
  }
  return true;
}

void WaitForReader(int index, int64_t sent, int64_t ahead) {
  while (sent - g_readers[index].received.load(std::memory_order_acquire) > ahead) std::this_thread::yield();
}

// Sends count messages to the channel of reader index; failures counted.
void SendMany(int index, int64_t count, std::atomic<int64_t>* failures) {
  std::array<char, kBody> body{};
  body.fill('m');
  const int64_t base = g_readers[index].received.load();
  int64_t delivered = 0;
  for (int64_t i = 0; i < count; ++i) {
    WaitForReader(index, base + delivered, kMaxAhead);
    if (KXSendData(nullptr, kFirstChannel + index, body.data(), kBody) == 0) {
      ++delivered;
    } else {
      ++*failures;
    }
  }
  WaitForReader(index, base + delivered, 0);
}

// Seconds for threads senders to send count messages each.
double Measure(int threads, int64_t count, std::atomic<int64_t>* failures) {
  const int64_t start = plat::monotonic_us();
  if (threads == 1) {
    SendMany(0, count, failures);
  } else {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) senders.emplace_back(SendMany, t, count, failures);
    for (std::thread& s : senders) s.join();
  }
  return static_cast<double>(plat::monotonic_us() - start) / 1e6;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: threads_bench [--messages N]\n"
               "Sends N %d-byte messages (default 20000) from one thread to channel %d, then N\n"
               "from each of %d threads to channels %d-%d, in %d alternating rounds, and prints\n"
               "the rates and their ratio.\n",
               kBody, kFirstChannel, kThreads, kFirstChannel, kFirstChannel + kThreads - 1, kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 20000;
  if (const int status = bench::ReadMessagesOption(argc, argv, "threads_bench", 10, &count, Usage); status >= 0) {
    return status;
  }
  std::vector<pid_t> readers;
  const bool started = StartReaders(readers);
  if (started) {
    // The first send of each thread makes its buffer, the first of the
    // process looks up the identity: both outside the measurement.
    std::atomic<int64_t> failures{0};
    Measure(kThreads, 10, &failures);
    double one = 1e300, many = 1e300;
    for (int round = 0; round < kRounds; ++round) {
      one = std::min(one, Measure(1, count, &failures));
      many = std::min(many, Measure(kThreads, count, &failures));
    }
    const double one_rate = static_cast<double>(count) / one;
    const double many_rate = static_cast<double>(count * kThreads) / many;
    std::printf("threads_bench: %lld messages of %d bytes per thread and round, best of %d rounds\n",
                static_cast<long long>(count), kBody, kRounds);
    std::printf("1 thread  %9.0f msg/s\n%d threads %9.0f msg/s  ratio %.2f (goal >= 4.00)%s\n", one_rate,
                kThreads, many_rate, many_rate / one_rate, failures.load() ? "  SOME SENDS FAILED" : "");
  } else {
    std::fprintf(stderr, "threads_bench: cannot create the inboxes of channels %d-%d (in use?)\n",
                 kFirstChannel, kFirstChannel + kThreads - 1);
  }
  for (const pid_t reader : readers) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
  }
  return started ? 0 : 1;
}
