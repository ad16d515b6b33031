// SPDX-License-Identifier: MIT
// inbox_bench: what the reader of an inbox open to every writer pays per
// message from a kept connection, against a plain UDP socket's reader (one
// receive per message, the floor) measured in the same run.
//
//   inbox_bench [--messages N] [--batch N] [--rounds N]
//
// Queued:  the network service's writer (mailslot_deliver) leaves a batch of
//          messages unread on its kept connection, then the reader takes
//          them until nothing waits; the floor is the same batch of
//          datagrams waiting on a UDP socket, taken with recv until EAGAIN.
// Burst:   a writer thread delivers N messages as fast as it can while a
//          reader thread takes them; the floor sends N datagrams to a UDP
//          socket that a reader thread empties. Unpinned, then with the
//          writer on processor 0 and the reader on 1.
// Each prints the rate and its ratio to the floor, and the reader's system
// calls per message, counted by the kernel (the raw_syscalls:sys_enter
// tracepoint, as root) for the reading thread alone; medians of the rounds.
// Every round runs twice, on threads of its own: timed without counters
// (a counted system call costs more), then counted. The calls of the reads
// that took a message leave out the reads that found nothing: one per
// queued batch, and the reads of a burst's reader that waits for its writer.
#include "deliveries.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBody = 100;  // about a network message's data

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Counts the system calls that the calling thread enters from its opening
// on; -1 descriptor when the kernel does not let it (not root, no tracefs).
class SyscallCounter {
 public:
  // Only_nr: count that system call alone (-1: all of them).
  explicit SyscallCounter(long only_nr = -1) {
    const int id_file = open("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", O_RDONLY | O_CLOEXEC);
    if (id_file < 0) return;
    char text[32] = {};
    const ssize_t n = read(id_file, text, sizeof text - 1);
    close(id_file);
    if (n <= 0) return;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = std::strtoull(text, nullptr, 10);
    attr.sample_period = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) return;
    if (only_nr >= 0) {
      const std::string filter = "id == " + std::to_string(only_nr);
      if (ioctl(fd_, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    // Each reading is a system call of its own: two readings in a row tell
    // what a reading adds.
    const int64_t first = value();
    overhead_ = value() - first;
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool works() const { return fd_ >= 0; }
  int64_t value() const {
    uint64_t count = 0;
    return fd_ >= 0 && read(fd_, &count, sizeof count) == sizeof count ? static_cast<int64_t>(count) : 0;
  }
  // Calls since an earlier value(), without the readings' own.
  int64_t since(int64_t before) const { return value() - before - overhead_; }

 private:
  int fd_ = -1;
  int64_t overhead_ = 0;
};

void pin(int processor) {
  if (processor < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::span<const std::byte> body_of(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// A UDP socket bound to a free loopback port, and a sender connected to it.
struct UdpPair {
  int reader = -1;
  int writer = -1;
  UdpPair() {
    reader = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    writer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 4 << 20;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(reader, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(reader, reinterpret_cast<sockaddr*>(&address), &length);
    connect(writer, reinterpret_cast<sockaddr*>(&address), length);
  }
  ~UdpPair() {
    close(reader);
    close(writer);
  }
  UdpPair(const UdpPair&) = delete;
  UdpPair& operator=(const UdpPair&) = delete;
};

struct Counters {
  SyscallCounter all;
  SyscallCounter accepts{SYS_accept4};
};

// Runs a measurement on a thread of its own, which counts its system calls
// when counted.
template <typename Measure>
void on_own_thread(bool counted, Measure measure) {
  std::thread([&] {
    if (!counted) return measure(static_cast<const Counters*>(nullptr));
    const Counters counters;
    measure(counters.all.works() ? &counters : nullptr);
  }).join();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// An inbox and a kept connection of the service's writer to it, which has
// delivered twice, as after the first messages of a burst.
struct KeptInbox {
  std::string name;
  int32_t inbox = -1;
  std::array<std::byte, 1024> buffer{};
  KeptInbox() : name("InboxBench" + std::to_string(getpid())) {
    inbox = plat::mailslot_create(("\\\\.\\mailslot\\" + name).c_str());
    if (inbox <= 0) return;
    const std::string body(kBody, 'w');
    for (int i = 0; i < 2; ++i) {
      int32_t count = 0;
      if (!plat::mailslot_deliver(name, body_of(body), plat::monotonic_us()) ||
          !plat::mailslot_read(inbox, buffer, &count))
        inbox = -1;
    }
  }
  ~KeptInbox() {
    if (inbox > 0) plat::mailslot_close(inbox);
  }
  KeptInbox(const KeptInbox&) = delete;
  KeptInbox& operator=(const KeptInbox&) = delete;
};

// What the reading thread did, per message taken.
struct Figures {
  double ns = 0;         // time per message
  double calls = 0;      // system calls, the reads that found nothing included
  double accepts = 0;    // of which accept4
  double empty = 0;      // reads that found nothing
  double in_taking = 0;  // calls of the reads that took a message (a burst's: estimated)
};

// Takes `batch` messages with `read`, then finds nothing: the time, and the
// calls of the reads that took a message and of the last one.
template <typename Read>
bool take_batch(int batch, const Counters* counters, Read read, Figures* sum) {
  // The accept4 counter first: its reading is a call of the other's.
  const int64_t accepts = counters ? counters->accepts.value() : 0;
  int64_t calls = counters ? counters->all.value() : 0;
  const int64_t start = now_ns();
  for (int i = 0; i < batch; ++i)
    if (!read()) return false;
  int64_t taking = 0;
  if (counters) {
    taking = counters->all.since(calls);
    calls = counters->all.value();
  }
  if (read()) return false;  // one more than was queued
  sum->ns += static_cast<double>(now_ns() - start);
  if (!counters) return true;
  sum->in_taking += static_cast<double>(taking);
  sum->calls += static_cast<double>(taking + counters->all.since(calls));
  sum->accepts += static_cast<double>(counters->accepts.since(accepts));
  sum->empty += 1;
  return true;
}

// Batches of queued messages, each taken until nothing waits; false when a
// message went missing.
bool queued_round(KeptInbox& kept, UdpPair& udp, const Counters* counters, int batch, int batches, Figures* inbox,
                  Figures* floor) {
  const std::string body(kBody, 'q');
  int32_t count = 0;
  Figures in, fl;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < batch; ++i)
      if (!plat::mailslot_deliver(kept.name, body_of(body), plat::monotonic_us())) return false;
    if (!take_batch(batch, counters, [&] { return plat::mailslot_read(kept.inbox, kept.buffer, &count); }, &in))
      return false;
    for (int i = 0; i < batch; ++i)
      if (send(udp.writer, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) return false;
    if (!take_batch(batch, counters,
                    [&] { return recv(udp.reader, kept.buffer.data(), kept.buffer.size(), MSG_DONTWAIT) > 0; }, &fl))
      return false;
  }
  const double n = static_cast<double>(batch) * batches;
  *inbox = {in.ns / n, in.calls / n, in.accepts / n, in.empty / n, in.in_taking / n};
  *floor = {fl.ns / n, fl.calls / n, fl.accepts / n, fl.empty / n, fl.in_taking / n};
  return true;
}

// A writer thread sends `messages` while this thread reads them.
template <typename Write, typename Read>
bool burst_round(int messages, bool pinned, const Counters* counters, Write write, Read read, Figures* out) {
  std::atomic<int64_t> started{0};
  std::atomic<bool> failed{false};
  pin(pinned ? 1 : -1);
  std::thread writer([&] {
    pin(pinned ? 0 : -1);
    started = now_ns();
    for (int i = 0; i < messages && !failed; ++i) {
      while (!write()) {
        if (plat::last_error() != plat::kErrorBusy) {
          failed = true;
          break;
        }
        sched_yield();  // the inbox is full: as the service, try again
      }
    }
  });
  const int64_t accepts_before = counters ? counters->accepts.value() : 0;
  const int64_t calls_before = counters ? counters->all.value() : 0;
  int taken = 0;
  int64_t last = 0, empty = 0;
  const int64_t give_up = now_ns() + 20'000'000'000;
  while (taken < messages && !failed && now_ns() < give_up) {
    if (read()) {
      ++taken;
      last = now_ns();
    } else {
      ++empty;
    }
  }
  const double calls = counters ? static_cast<double>(counters->all.since(calls_before)) : 0;
  const double accepted = counters ? static_cast<double>(counters->accepts.since(accepts_before)) : 0;
  writer.join();
  if (taken < messages) return false;
  const double n = messages;
  *out = {(last - started.load()) / n, calls / n, accepted / n, empty / n, calls / n};
  if (!counters) return true;
  // What a read that finds nothing costs as the reader stands after the
  // burst, to tell the reads that took a message from those that waited.
  constexpr int kEmptyReads = 200;
  const int64_t before = counters->all.value();
  for (int i = 0; i < kEmptyReads; ++i) read();
  const double empty_cost = static_cast<double>(counters->all.since(before)) / kEmptyReads;
  out->in_taking = (calls - empty * empty_cost) / n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 20000, batch = 12, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--messages" || arg == "--batch" || arg == "--rounds") && i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      (arg == "--messages" ? messages : arg == "--batch" ? batch : rounds) = value;
    } else {
      std::fprintf(stderr, "usage: inbox_bench [--messages N] [--batch N] [--rounds N]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (messages <= 0 || batch <= 0 || batch > 15 || rounds <= 0) {
    std::fprintf(stderr, "inbox_bench: --messages and --rounds must be positive, --batch 1 to 15 "
                         "(what the service leaves unread on a connection)\n");
    return 2;
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("inbox_bench: %zu-byte messages, load average %.1f\n", kBody, load[0]);

  KeptInbox kept;
  if (kept.inbox <= 0) {
    std::fprintf(stderr, "inbox_bench: cannot make an inbox with a kept connection (error %d)\n",
                 static_cast<int>(plat::last_error()));
    return 1;
  }
  UdpPair udp;
  bool counted = false;
  on_own_thread(true, [&](const Counters* counters) { counted = counters != nullptr; });
  if (!counted) std::printf("  (system calls not counted: needs root and tracefs)\n");

  // Medians of one field over the rounds.
  auto median_of = [](const std::vector<Figures>& rounds, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    return median(values);
  };
  auto report = [&](const char* what, const std::vector<Figures>& timed, const std::vector<Figures>& counts) {
    std::printf("  %-9s %8.0f msg/s; per message: %.2f calls, %.2f in the reads that took one, %.2f accept4, "
                "%.2f empty reads\n",
                what, 1e9 / median_of(timed, &Figures::ns), median_of(counts, &Figures::calls),
                median_of(counts, &Figures::in_taking), median_of(counts, &Figures::accepts),
                median_of(counts, &Figures::empty));
  };
  bool whole = true;
  {
    std::vector<Figures> inbox_timed, floor_timed, inbox_counted, floor_counted;
    std::vector<double> ratios;
    for (int r = 0; r < rounds && whole; ++r) {
      for (bool count : {false, true}) {
        on_own_thread(count && counted, [&](const Counters* counters) {
          Figures in, fl;
          whole = whole && queued_round(kept, udp, counters, batch, messages / batch + 1, &in, &fl);
          (count ? inbox_counted : inbox_timed).push_back(in);
          (count ? floor_counted : floor_timed).push_back(fl);
          if (!count) ratios.push_back(fl.ns / in.ns);
        });
      }
    }
    if (!whole) {
      std::fprintf(stderr, "inbox_bench: a queued message went missing\n");
      return 1;
    }
    std::printf("queued, %d per batch: rate ratio %.2f\n", batch, median(ratios));
    report("inbox", inbox_timed, inbox_counted);
    report("UDP floor", floor_timed, floor_counted);
  }

  const std::string body(kBody, 'b');
  int32_t count = 0;
  auto deliver = [&] { return plat::mailslot_deliver(kept.name, body_of(body), plat::monotonic_us()); };
  auto read_inbox = [&] { return plat::mailslot_read(kept.inbox, kept.buffer, &count); };
  auto send_floor = [&] { return send(udp.writer, body.data(), body.size(), 0) == static_cast<ssize_t>(body.size()); };
  auto read_floor = [&] { return recv(udp.reader, kept.buffer.data(), kept.buffer.size(), MSG_DONTWAIT) > 0; };
  for (bool pinned : {false, true}) {
    std::vector<Figures> inbox_timed, floor_timed, inbox_counted, floor_counted;
    std::vector<double> ratios;
    for (int r = 0; r < rounds && whole; ++r) {
      for (bool counting : {false, true}) {
        on_own_thread(counting && counted, [&](const Counters* counters) {
          Figures in, fl;
          whole = whole && burst_round(messages, pinned, counters, deliver, read_inbox, &in) &&
                  burst_round(messages, pinned, counters, send_floor, read_floor, &fl);
          (counting ? inbox_counted : inbox_timed).push_back(in);
          (counting ? floor_counted : floor_timed).push_back(fl);
          if (!counting) ratios.push_back(fl.ns / in.ns);
        });
      }
    }
    if (!whole) {
      std::fprintf(stderr, "inbox_bench: a burst did not arrive whole\n");
      return 1;
    }
    std::printf("burst of %d, %s: rate ratio %.2f\n", messages,
                pinned ? "pinned (writer on processor 0, reader on 1)" : "unpinned", median(ratios));
    report("inbox", inbox_timed, inbox_counted);
    report("UDP floor", floor_timed, floor_counted);
  }
  return 0;
}
