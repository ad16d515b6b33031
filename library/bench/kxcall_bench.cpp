// SPDX-License-Identifier: MIT
// Local send rate of KXSendData against the raw platform cost of the same
// transport (open, write, close) measured in the same run, while a reader
// process drains the inbox, as a relay would. Run by hand:
// kxcall_bench [--messages N].
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <csignal>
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

constexpr int32_t kChannel = 240;
constexpr char kInboxPath[] = "\\\\.\\mailslot\\PelmR240";
constexpr int32_t kEnvelope = 76;
constexpr int kRounds = 3;
// The sender stays this far ahead of the reader at most, well inside the
// inbox's depth, so that no write ever meets a full queue.
constexpr int64_t kMaxAhead = 1000;

// Shared with the reader process: how many messages it has taken, and
// whether its inbox exists (1), could not be created (-1) or not yet (0).
struct ReaderState {
  std::atomic<int64_t> received{0};
  std::atomic<int> inbox{0};
};
ReaderState* g_reader = nullptr;

// The reader runs in a process of its own, so that its reads share no state
// with the writers measured here.
[[noreturn]] void Drain(pid_t parent) {
  static std::array<std::byte, 70000> buffer;
  // Never outlive the benchmark, also when it is interrupted.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(1);
  const int32_t inbox = plat::mailslot_create(kInboxPath);
  g_reader->inbox = inbox > 0 ? 1 : -1;
  if (inbox <= 0) _exit(1);
  for (;;) {
    int32_t count = 0;
    if (plat::mailslot_read(inbox, buffer, &count)) {
      g_reader->received.fetch_add(1, std::memory_order_release);
    } else {
      std::this_thread::yield();
    }
  }
}

pid_t StartReader() {
  void* shared = ::mmap(nullptr, sizeof(ReaderState), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return -1;
  g_reader = new (shared) ReaderState;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) Drain(parent);
  while (pid > 0 && g_reader->inbox.load() == 0) std::this_thread::yield();
  return g_reader->inbox.load() == 1 ? pid : -1;
}

void WaitForReader(int64_t sent, int64_t ahead) {
  while (sent - g_reader->received.load(std::memory_order_acquire) > ahead) std::this_thread::yield();
}

// One raw message: what the library's write costs without the library.
bool RawSend(std::span<const std::byte> message) {
  const int32_t writer = plat::mailslot_open(kInboxPath);
  if (writer <= 0) return false;
  int32_t written = 0;
  const bool ok = plat::mailslot_send(writer, message, &written);
  plat::mailslot_close(writer);
  return ok && written == static_cast<int32_t>(message.size());
}

// Seconds for count messages sent by send(), all delivered ones read back.
template <typename Send>
double Measure(int64_t count, Send send, int64_t* failures) {
  const int64_t base = g_reader->received.load();
  int64_t delivered = 0;
  const int64_t start = plat::monotonic_us();
  for (int64_t i = 0; i < count; ++i) {
    WaitForReader(base + delivered, kMaxAhead);
    if (send()) {
      ++delivered;
    } else {
      ++*failures;
    }
  }
  WaitForReader(base + delivered, 0);
  return static_cast<double>(plat::monotonic_us() - start) / 1e6;
}

struct Result {
  double raw_seconds = 1e300;
  double library_seconds = 1e300;
  int64_t failures = 0;
};

Result Run(int32_t body_length, int64_t count) {
  std::vector<std::byte> message(static_cast<std::size_t>(kEnvelope + body_length), std::byte{'m'});
  const std::byte* body = message.data() + kEnvelope;
  Result r;
  // Best of several alternating rounds: the least disturbed run of each.
  for (int round = 0; round < kRounds; ++round) {
    r.raw_seconds = std::min(r.raw_seconds, Measure(count, [&] { return RawSend(message); }, &r.failures));
    r.library_seconds = std::min(
        r.library_seconds,
        Measure(count, [&] { return KXSendData(nullptr, kChannel, body, body_length) == 0; }, &r.failures));
  }
  return r;
}

void Report(int32_t body_length, int64_t count, const Result& r) {
  const double raw_rate = static_cast<double>(count) / r.raw_seconds;
  const double library_rate = static_cast<double>(count) / r.library_seconds;
  const double ratio = r.library_seconds / r.raw_seconds;
  std::printf("body %5d bytes: raw %9.0f msg/s  KXSendData %9.0f msg/s  ratio %.2f (goal <= 1.50)%s\n",
              body_length, raw_rate, library_rate, ratio, r.failures ? "  SOME SENDS FAILED" : "");
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: kxcall_bench [--messages N]\n"
               "Sends N messages (default 20000; a tenth of that for 60000-byte bodies) to\n"
               "channel %d on this machine, through KXSendData and through the raw platform\n"
               "transport, and prints both rates and their ratio.\n",
               kChannel);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 20000;
  if (const int status = bench::ReadMessagesOption(argc, argv, "kxcall_bench", 10, &count, Usage); status >= 0) {
    return status;
  }

  const pid_t reader = StartReader();
  if (reader <= 0) {
    std::fprintf(stderr, "kxcall_bench: cannot create %s (is channel %d in use?)\n", kInboxPath,
                 kChannel);
    return 1;
  }
  // The first send looks up the identity; keep that out of the measurement.
  if (KXSendData(nullptr, kChannel, "warm-up", 0) == 0) WaitForReader(1, 0);

  std::printf("kxcall_bench: %lld messages per round, best of %d rounds\n",
              static_cast<long long>(count), kRounds);
  bool failed = false;
  for (const auto& [body_length, messages] : {std::pair{76, count}, std::pair{int{KX_BODY_MAX_LOCAL}, count / 10}}) {
    const Result r = Run(body_length, messages);
    Report(body_length, messages, r);
    failed = failed || r.failures != 0;
  }

  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  return failed ? 1 : 0;
}
