// SPDX-License-Identifier: MIT
// Sends of several threads at once: KXSendData from 8 threads, each to a
// channel of its own (241-248), against one thread sending alone, in
// alternating rounds of the same run, while reader processes drain the
// inboxes as relays would. The same again with the platform's one-shot
// send of the whole message (the floor: what the machine itself gives 8
// writers at that moment). Prints the rates and ratios (goal: 8 threads of
// KXSendData at least 4 times one). Run by hand: threads_bench [--messages N].
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_arguments.h"
#include "endpoint_names.h"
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
  plat::format(path, "\\\\.\\mailslot\\%s", kx::RelayInboxName(kFirstChannel + index).c_str());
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

enum class Path { library, raw };

// The floor: the same message, envelope included, written by the platform's
// one-shot send (connect, send, close) without the library.
bool RawSend(int index, std::span<const std::byte> message) {
  plat::MailslotTarget target;
  plat::format({target.name, sizeof target.name}, "%s", kx::RelayInboxName(kFirstChannel + index).c_str());
  int32_t written = 0;
  return plat::mailslot_send_to(target, message, &written) == plat::MailslotSent::sent;
}

// Sends count messages to the channel of reader index; failures counted.
void SendMany(Path path, int index, int64_t count, std::atomic<int64_t>* failures) {
  std::array<char, kBody> body{};
  body.fill('m');
  std::array<std::byte, 76 + kBody> message{};
  message.fill(std::byte{'m'});
  const int64_t base = g_readers[index].received.load();
  int64_t delivered = 0;
  for (int64_t i = 0; i < count; ++i) {
    WaitForReader(index, base + delivered, kMaxAhead);
    if (path == Path::raw ? RawSend(index, message)
                          : KXSendData(nullptr, kFirstChannel + index, body.data(), kBody) == 0) {
      ++delivered;
    } else {
      ++*failures;
    }
  }
  WaitForReader(index, base + delivered, 0);
}

// Seconds for threads senders to send count messages each.
double Measure(Path path, int threads, int64_t count, std::atomic<int64_t>* failures) {
  const int64_t start = plat::monotonic_us();
  if (threads == 1) {
    SendMany(path, 0, count, failures);
  } else {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) senders.emplace_back(SendMany, path, t, count, failures);
    for (std::thread& s : senders) s.join();
  }
  return static_cast<double>(plat::monotonic_us() - start) / 1e6;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: threads_bench [--messages N]\n"
               "Sends N %d-byte messages (default 20000) from one thread to channel %d, then N\n"
               "from each of %d threads to channels %d-%d, in %d alternating rounds, through\n"
               "KXSendData and through the platform's one-shot send (the floor), and prints\n"
               "the rates and their ratios.\n",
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
    Measure(Path::library, kThreads, 10, &failures);
    // [path][0: one thread, 1: all threads], best of the rounds.
    double seconds[2][2] = {{1e300, 1e300}, {1e300, 1e300}};
    for (int round = 0; round < kRounds; ++round) {
      for (const Path path : {Path::library, Path::raw}) {
        double* best = seconds[static_cast<int>(path)];
        best[0] = std::min(best[0], Measure(path, 1, count, &failures));
        best[1] = std::min(best[1], Measure(path, kThreads, count, &failures));
      }
    }
    std::printf("threads_bench: %lld messages of %d bytes per thread and round, best of %d rounds\n",
                static_cast<long long>(count), kBody, kRounds);
    double scaling[2] = {};
    for (const Path path : {Path::library, Path::raw}) {
      const double* best = seconds[static_cast<int>(path)];
      const double one_rate = static_cast<double>(count) / best[0];
      const double many_rate = static_cast<double>(count * kThreads) / best[1];
      scaling[static_cast<int>(path)] = many_rate / one_rate;
      std::printf("%-10s 1 thread %9.0f msg/s  %d threads %9.0f msg/s  ratio %.2f%s\n",
                  path == Path::raw ? "raw" : "KXSendData", one_rate, kThreads, many_rate,
                  many_rate / one_rate, path == Path::raw ? "" : " (goal >= 4.00)");
    }
    std::printf("KXSendData's ratio against raw's: %.2f%s\n", scaling[0] / scaling[1],
                failures.load() ? "  SOME SENDS FAILED" : "");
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
