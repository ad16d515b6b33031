// SPDX-License-Identifier: MIT
// Remote sends and deliveries against their floors, measured in the same run.
//
// Sends: KXSendData to another machine, by IPv4 address and by host name,
// beside a raw UDP sendto of a datagram of the same size on one socket. The
// bench makes a network namespace of its own with a veth pair whose far end
// holds no address, and a fixed neighbour entry for the "other machine"
// 10.213.0.2, so that every datagram leaves through a real interface and
// nothing answers; a mount namespace of its own lets it name that machine
// in /etc/hosts.
//
// Deliveries: a burst of mailslot datagrams to a second machine (10.214.0.2,
// a network namespace at the end of another veth pair) whose kxmailslotd
// delivers them into an inbox that a reader there empties, beside the same
// burst to a plain UDP socket there that a reader empties with one receive
// per datagram (the floor), with the same receive buffer. Both readers poll
// without sleeping. Rounds alternate between the two; what arrived, and the
// rate from the first send to the last arrival, are compared.
//
// Keyed bursts: the same machines share a LAN key; a second service on each
// (port 45058) is keyed. Rounds alternate between a burst of KXSendData
// through this machine's keyed service (tagged there) into the receiver's
// keyed service, and one of KXSendData straight onto the network into its
// unkeyed service; each send's median cost and the delivered rates are
// compared.
//
// Latency: one message at a time to that second machine, the next only once
// the last has arrived, beside a raw UDP datagram to a plain socket there
// whose reader sleeps in recv (the floor); see the section "Latency" below.
//
// Run by hand as root: remote_bench [--messages N] [--burst N] [--samples N] [--pin].
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "kxcall.h"
#include "platform.h"

namespace {

constexpr char kPeerAddress[] = "10.213.0.2";
constexpr char kPeerName[] = "kxbench-peer";
constexpr char kReceiverAddress[] = "10.214.0.2";
constexpr uint16_t kFloorPort = 45056;
constexpr uint16_t kKeyedPort = 45058;
// The LAN key of both keyed services, and their submission sockets.
// g_no_socket: where nothing listens, so that the bench's unkeyed sends never
// go to a keyed service of the machine it runs on (/run/kxmailslotd/submit
// is the same file in every network namespace).
std::string g_key_file, g_sender_socket, g_receiver_socket, g_no_socket;
constexpr int32_t kChannel = 7;
constexpr int32_t kBody = 32;
// Datagram of a 32-byte body: header (6) + "PelmR007" (8) + envelope (76) + body.
constexpr std::size_t kDatagram = 6 + 8 + 76 + kBody;
constexpr int kRounds = 5;
// The service's default receive buffer, given to the floor's socket too.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// A reader that has had nothing for this long has seen the whole burst.
constexpr int64_t kQuietUs = 300'000;

bool MakeTheOtherMachine() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (std::system("ip link set lo up && ip link add kxb0 type veth peer name kxb1 && "
                  "ip addr add 10.213.0.1/24 dev kxb0 && ip link set kxb0 up && ip link set kxb1 up && "
                  "ip neigh add 10.213.0.2 lladdr 02:00:00:00:00:02 dev kxb0 nud permanent") != 0)
    return false;
  char hosts[] = "/tmp/kxbench-hostsXXXXXX";
  int fd = mkstemp(hosts);
  if (fd < 0) return false;
  std::string text = "127.0.0.1 localhost\n" + std::string(kPeerAddress) + " " + kPeerName + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  ok = ok && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  unlink(hosts);
  return ok;
}

struct Figures {
  double rate = 0;       // messages per second over a round
  double median_us = 0;  // of one call
};

// Nanoseconds: one call is a few microseconds.
int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Best of several rounds of count calls of send().
template <typename Send>
Figures Measure(int64_t count, Send send, int64_t* failures) {
  Figures best;
  std::vector<int64_t> took(static_cast<std::size_t>(count));
  for (int round = 0; round < kRounds; ++round) {
    const int64_t start = now_ns();
    for (int64_t i = 0; i < count; ++i) {
      const int64_t before = now_ns();
      if (!send()) ++*failures;
      took[static_cast<std::size_t>(i)] = now_ns() - before;
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::nth_element(took.begin(), took.begin() + count / 2, took.end());
    best.rate = std::max(best.rate, static_cast<double>(count) / seconds);
    const double median = static_cast<double>(took[static_cast<std::size_t>(count / 2)]) / 1e3;
    best.median_us = round == 0 ? median : std::min(best.median_us, median);
  }
  return best;
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---------------------------------------------------------------------------
// Deliveries

// What a reader on the receiving machine saw of one burst.
struct Arrivals {
  int64_t count = 0;
  int64_t last_ns = 0;  // CLOCK_MONOTONIC, the same clock on both machines
};

enum class Reader : char { floor = 'F', inbox = 'I', end = 'E' };

// One-at-a-time readers of the latency section (below).
int LatencyReader(char what, int commands, int reports, int32_t inbox);

// The receiving machine: reads whatever each round asks for until the burst
// has been quiet for a while, and reports what arrived.
int ReceivingMachine(int commands, int reports, int floor_fd, int32_t inbox) {
  std::array<std::byte, 1024> buffer;
  for (;;) {
    char what = 0;
    if (read(commands, &what, 1) != 1 || what == static_cast<char>(Reader::end)) return 0;
    if (const int status = LatencyReader(what, commands, reports, inbox); status >= 0) {
      if (status > 0) return status;
      continue;
    }
    Arrivals seen;
    const int64_t give_up = now_ns() + 3'000'000'000;
    for (int64_t quiet_since = now_ns();;) {
      bool got = false;
      if (what == static_cast<char>(Reader::floor)) {
        got = recv(floor_fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0;
      } else {
        int32_t n = 0;
        got = plat::mailslot_read(inbox, buffer, &n);
      }
      const int64_t now = now_ns();
      if (got) {
        ++seen.count;
        seen.last_ns = now;
        quiet_since = now;
      } else if ((seen.count > 0 && now - quiet_since > kQuietUs * 1000) || (seen.count == 0 && now > give_up)) {
        break;
      }
    }
    if (write(reports, &seen, sizeof seen) != sizeof seen) return 1;
  }
}

struct Receiver {
  pid_t machine = -1;
  pid_t service = -1;
  int commands = -1;
  int reports = -1;
};

// Makes the receiving machine: a network namespace at the end of a second
// veth pair, its mailslot service, the inbox PelmR007 and the floor's
// socket, all read by one child process.
bool StartReceiver(const std::string& bin, bool pin, Receiver* out) {
  int to_child[2], from_child[2], ready[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
    return false;
  if (std::system("ip link add kxc0 type veth peer name kxc1 && ip addr add 10.214.0.1/24 dev kxc0 && "
                  "ip link set kxc0 up") != 0)
    return false;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    char go = 1;
    if (write(ready[1], &go, 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(11);
    if (std::system("ip link set lo up && ip addr add 10.214.0.2/24 dev kxc1 && ip link set kxc1 up") != 0) _exit(12);
    int service_out[2];
    if (pipe2(service_out, O_CLOEXEC) != 0) _exit(13);
    const pid_t service = fork();
    if (service == 0) {
      if (pin) Pin(1);
      dup2(service_out[1], 1);
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 2);
      const std::string program = bin + "/kxmailslotd";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(14);
    }
    std::array<char, 16> line{};
    if (read(service_out[0], line.data(), line.size()) <= 0) _exit(15);
    const pid_t keyed = fork();
    if (keyed == 0) {
      if (pin) Pin(1);
      dup2(service_out[1], 1);
      int null = open(getenv("KXBENCH_LOG") ? (std::string(getenv("KXBENCH_LOG")) + ".receiver").c_str() : "/dev/null",
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      dup2(null, 2);
      const std::string program = bin + "/kxmailslotd";
      const std::string port = std::to_string(kKeyedPort);
      execl(program.c_str(), program.c_str(), "--port", port.c_str(), "--lan-key", g_key_file.c_str(),
            "--submit-socket", g_receiver_socket.c_str(), static_cast<char*>(nullptr));
      _exit(14);
    }
    if (read(service_out[0], line.data(), line.size()) <= 0) _exit(15);
    if (pin) Pin(2);
    const int32_t inbox = plat::mailslot_create("\\\\.\\mailslot\\PelmR007");
    const int floor_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kFloorPort);
    setsockopt(floor_fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    if (inbox <= 0 || bind(floor_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(16);
    if (write(from_child[1], &service, sizeof service) != sizeof service) _exit(17);
    const int status = ReceivingMachine(to_child[0], from_child[1], floor_fd, inbox);
    kill(service, SIGTERM);
    kill(keyed, SIGTERM);
    waitpid(service, nullptr, 0);
    waitpid(keyed, nullptr, 0);
    _exit(status);
  }
  char go = 0;
  if (child < 0 || read(ready[0], &go, 1) != 1) return false;
  const std::string move = "ip link set kxc1 netns " + std::to_string(child);
  if (std::system(move.c_str()) != 0 || write(to_child[1], &go, 1) != 1) return false;
  out->machine = child;
  out->commands = to_child[1];
  out->reports = from_child[0];
  return read(out->reports, &out->service, sizeof out->service) == sizeof out->service;
}

struct Burst {
  double sent_rate = 0;       // datagrams per second that the sender's kernel took
  double delivered_rate = 0;  // arrivals per second, first send to last arrival
  double lost = 0;            // share of the burst that never arrived
};

Burst SendBurst(const Receiver& receiver, Reader reader, int fd, uint16_t port, int64_t count,
                const std::vector<char>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kReceiverAddress, &to.sin_addr);
  const char what = static_cast<char>(reader);
  Burst burst;
  if (write(receiver.commands, &what, 1) != 1) return burst;
  usleep(20'000);  // the reader is polling by now
  const int64_t start = now_ns();
  int64_t sent = 0;
  for (int64_t i = 0; i < count; ++i) {
    sent += sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(datagram.size());
  }
  const int64_t sent_ns = now_ns();
  Arrivals seen;
  if (read(receiver.reports, &seen, sizeof seen) != sizeof seen || sent == 0) return burst;
  burst.sent_rate = static_cast<double>(sent) / (static_cast<double>(sent_ns - start) / 1e9);
  if (seen.count > 0)
    burst.delivered_rate = static_cast<double>(seen.count) / (static_cast<double>(seen.last_ns - start) / 1e9);
  burst.lost = 1.0 - static_cast<double>(seen.count) / static_cast<double>(sent);
  return burst;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Alternating rounds of a burst to the floor's socket and one through the
// service into the inbox; prints medians and ratios. True when the goals
// are met.
bool MeasureDeliveries(const Receiver& receiver, int64_t burst_size) {
  // The service's datagram: "KXMS", version 1, the name, an envelope and body.
  std::vector<char> datagram(kDatagram, 'd');
  std::memcpy(datagram.data(), "KXMS\x01\x08PelmR007", 14);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<double> floor_rate, floor_lost, inbox_rate, inbox_lost, sent_rate;
  for (int round = 0; round < kRounds; ++round) {
    const Burst f = SendBurst(receiver, Reader::floor, fd, kFloorPort, burst_size, datagram);
    const Burst i = SendBurst(receiver, Reader::inbox, fd, plat::kMailslotDefaultPort, burst_size, datagram);
    floor_rate.push_back(f.delivered_rate);
    floor_lost.push_back(f.lost);
    inbox_rate.push_back(i.delivered_rate);
    inbox_lost.push_back(i.lost);
    sent_rate.push_back(f.sent_rate);
    sent_rate.push_back(i.sent_rate);
  }
  close(fd);
  const double fr = Median(floor_rate), fl = Median(floor_lost), ir = Median(inbox_rate), il = Median(inbox_lost);
  std::printf("bursts of %lld datagrams sent at %.0f msg/s, medians of %d rounds each:\n",
              static_cast<long long>(burst_size), Median(sent_rate), kRounds);
  std::printf("raw UDP delivered         %9.0f msg/s  lost %5.1f %%\n", fr, 100 * fl);
  std::printf("into the inbox            %9.0f msg/s  lost %5.1f %%  rate %.2fx (goal >= 0.80)  "
              "loss %.1f against %.1f points (goal: no more)\n",
              ir, 100 * il, fr > 0 ? ir / fr : 0, 100 * il, 100 * fl);
  return fr > 0 && ir / fr >= 0.8 && il <= fl + 0.005;
}

// ---------------------------------------------------------------------------
// Latency
//
// One message at a time, the next only once the last has arrived: a raw UDP
// datagram to a plain socket on the receiving machine whose reader sleeps in
// recv (the floor), against KXSendData by IPv4 address to channel 7, whose
// relay inbox PelmR007 there is read as the relay reads it: asleep on the
// inbox's arrival descriptor when the platform gives one, else, while a
// writer keeps its connection (the service keeps its own for 250 ms after a
// delivery), by reading again without waiting. Each reader notes
// CLOCK_MONOTONIC (one clock in both namespaces) as its read returns; a
// sample is that moment less the sender's, noted just before its sendto or
// KXSendData. Rounds alternate between the two paths.

constexpr uint16_t kLatencyPort = 45057;
constexpr char kLatencyFloor = 'L';
constexpr char kLatencyInbox = 'M';
constexpr int kLatencyRounds = 4;
// Sent before each round's measured samples: the first connects the service.
constexpr int64_t kLatencyWarmUp = 20;
constexpr int64_t kLatencyGiveUpNs = 1'000'000'000;

struct LatencyReport {
  int64_t arrival_ns = 0;  // -1: nothing came within kLatencyGiveUpNs
  int32_t slept = 0;       // the read came after a sleep on the arrival descriptor
};

bool Report(int reports, const LatencyReport& report) {
  return write(reports, &report, sizeof report) == sizeof report;
}

// The floor's reader: blocked in recv on a socket of its own.
bool ReadFloorOneAtATime(int reports, int64_t count) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kLatencyPort);
  const timeval give_up{kLatencyGiveUpNs / 1'000'000'000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || !Report(reports, {})) return false;
  std::array<std::byte, 1024> buffer;
  bool ok = true;
  for (int64_t i = 0; ok && i < count; ++i) {
    const bool got = recv(fd, buffer.data(), buffer.size(), 0) > 0;
    ok = Report(reports, {got ? now_ns() : -1, 0});
  }
  close(fd);
  return ok;
}

// The inbox's reader, as the relay reads (noting each message's writer):
// asleep on the arrival descriptor while the platform gives one, else
// reading again at once. It reads as soon as it wakes, where the relay would
// read on its next tick.
bool ReadInboxOneAtATime(int reports, int64_t count, int32_t inbox) {
  if (!Report(reports, {})) return false;
  plat::mailslot_note_writers(true);
  std::array<std::byte, 1024> buffer;
  for (int64_t i = 0; i < count; ++i) {
    LatencyReport report{-1, 0};
    for (const int64_t give_up = now_ns() + kLatencyGiveUpNs; now_ns() < give_up;) {
      int32_t n = 0;
      if (plat::mailslot_read(inbox, buffer, &n)) {
        report.arrival_ns = now_ns();
        break;
      }
      if (const std::optional<int> arrival = plat::mailslot_arrival_descriptor(inbox)) {
        pollfd wait{*arrival, POLLIN, 0};
        poll(&wait, 1, 100);
        report.slept = 1;
      }
    }
    if (!Report(reports, report)) return false;
  }
  return true;
}

// -1 for a command that is not the latency section's; else 0, or 1 when
// the reader failed.
int LatencyReader(char what, int commands, int reports, int32_t inbox) {
  if (what != kLatencyFloor && what != kLatencyInbox) return -1;
  int64_t count = 0;
  if (read(commands, &count, sizeof count) != sizeof count) return 1;
  const bool ok = what == kLatencyFloor ? ReadFloorOneAtATime(reports, count)
                                        : ReadInboxOneAtATime(reports, count, inbox);
  return ok ? 0 : 1;
}

struct Latencies {
  std::vector<double> us;  // the samples of every round
  int64_t lost = 0;
  int64_t slept = 0;
};

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// One round of one path: count measured samples after the warm-up.
template <typename Send>
bool LatencyRound(const Receiver& receiver, char what, int64_t count, Send send, Latencies* out) {
  const int64_t total = kLatencyWarmUp + count;
  LatencyReport report;
  if (write(receiver.commands, &what, 1) != 1 || write(receiver.commands, &total, sizeof total) != sizeof total ||
      read(receiver.reports, &report, sizeof report) != sizeof report)
    return false;
  for (int64_t i = 0; i < total; ++i) {
    const int64_t before = now_ns();
    send();
    if (read(receiver.reports, &report, sizeof report) != sizeof report) return false;
    if (i < kLatencyWarmUp) continue;
    if (report.arrival_ns < 0) {
      ++out->lost;
      continue;
    }
    out->us.push_back(static_cast<double>(report.arrival_ns - before) / 1e3);
    out->slept += report.slept;
  }
  return true;
}

void PrintLatency(const char* what, const Latencies& l) {
  std::printf("%-26s median %6.1f us  p90 %6.1f us  p99 %6.1f us", what, Percentile(l.us, 0.5),
              Percentile(l.us, 0.9), Percentile(l.us, 0.99));
  if (l.lost) std::printf("  lost %lld", static_cast<long long>(l.lost));
}

// Alternating rounds of the floor and the inbox's path, samples of each in
// all; prints medians, p90 and p99 and their ratios. True when the median's
// ratio is within the goal.
bool MeasureLatencies(const Receiver& receiver, int64_t samples, bool pin) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kLatencyPort);
  inet_pton(AF_INET, kReceiverAddress, &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<char> datagram(kDatagram, 'd');
  std::vector<char> body(kBody, 'b');
  auto raw = [&] {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto kx = [&] { KXSendData(kReceiverAddress, kChannel, body.data(), kBody); };
  Latencies floor, inbox;
  const int64_t each = std::max<int64_t>(1, samples / kLatencyRounds);
  bool ok = true;
  for (int round = 0; ok && round < kLatencyRounds; ++round) {
    ok = LatencyRound(receiver, kLatencyFloor, each, raw, &floor) &&
         LatencyRound(receiver, kLatencyInbox, each, kx, &inbox);
  }
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "remote_bench: the latency readers failed\n");
    return false;
  }
  std::printf("latency%s, one message at a time, %lld samples per path in %d alternating rounds:\n",
              pin ? " (pinned)" : "", static_cast<long long>(each * kLatencyRounds), kLatencyRounds);
  PrintLatency("raw UDP one-way", floor);
  std::printf("  (reader asleep in recv)\n");
  PrintLatency("KXSendData into the inbox", inbox);
  std::printf("  (reader %s)\n", inbox.slept * 2 > static_cast<int64_t>(inbox.us.size())
                                     ? "asleep on the arrival descriptor"
                                     : "reading again at once: a kept connection holds no arrival descriptor");
  const double fm = Percentile(floor.us, 0.5), im = Percentile(inbox.us, 0.5);
  const double ratio = fm > 0 ? im / fm : 0;
  std::printf("ratio                      median %.2fx (goal <= 1.50)  p90 %.2fx  p99 %.2fx  "
              "(%lld of %zu inbox reads after a sleep)\n",
              ratio, Percentile(inbox.us, 0.9) / std::max(1e-9, Percentile(floor.us, 0.9)),
              Percentile(inbox.us, 0.99) / std::max(1e-9, Percentile(floor.us, 0.99)),
              static_cast<long long>(inbox.slept), inbox.us.size());
  return ratio > 0 && ratio <= 1.5;
}

// Takes "--samples N" (the latency section's) off the command line, for the
// rest to be read as before; false for a bad count.
bool TakeLatencyArguments(int* argc, char** argv, int64_t* samples) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < *argc) {
      char* end = nullptr;
      const long long value = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || value < 100) {
        std::fprintf(stderr, "remote_bench: bad argument '%s'\n", argv[i]);
        return false;
      }
      *samples = value;
      continue;
    }
    argv[kept++] = argv[i];
  }
  *argc = kept;
  return true;
}

// Pins the threads of process pid whose name is name to cpu; how many.
int PinThreads(pid_t pid, const char* name, int cpu) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  int pinned = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::array<char, 32> comm{};
    const int fd = open((tasks + "/" + entry->d_name + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, comm.data(), comm.size() - 1);
    close(fd);
    if (n <= 0 || std::string_view(comm.data(), static_cast<std::size_t>(n)) != std::string(name) + "\n") continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pinned += sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof set, &set) == 0;
  }
  closedir(dir);
  return pinned;
}

// This machine's keyed service, which tags what local processes hand it.
// Pinned, it has a processor of its own (3), as the receiving machine's
// processes have, and its sending thread another (4).
pid_t StartSendingKeyedService(const std::string& bin, bool pin) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t service = fork();
  if (service == 0) {
    if (pin) Pin(3);
    dup2(out[1], 1);
    int null = open(getenv("KXBENCH_LOG") ? getenv("KXBENCH_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    dup2(null, 2);
    const std::string program = bin + "/kxmailslotd";
    const std::string port = std::to_string(kKeyedPort);
    execl(program.c_str(), program.c_str(), "--port", port.c_str(), "--bind", "10.214.0.1", "--lan-key",
          g_key_file.c_str(), "--submit-socket", g_sender_socket.c_str(), static_cast<char*>(nullptr));
    _exit(14);
  }
  std::array<char, 16> line{};
  const bool ready = service > 0 && read(out[0], line.data(), line.size()) > 0;
  close(out[0]);
  close(out[1]);
  if (ready && pin && PinThreads(service, "keyed-send", 4) != 1)
    std::fprintf(stderr, "remote_bench: the keyed service's sending thread was not found to pin\n");
  return ready ? service : -1;
}

// What a sending process saw of its burst.
struct SenderFigures {
  int64_t start_ns = 0;
  int64_t end_ns = 0;  // after the last send
  int64_t sent = 0;
  double median_us = 0;  // of one KXSendData
};

// A burst of KXSendData from a process of its own, through this machine's
// keyed service or straight onto the network, into the receiver's inbox.
struct LibraryBurst {
  double median_us = 0;
  double mean_us = 0;  // the burst's time over its sends: the waits for room too
  double delivered_rate = 0;
  double lost = 0;
};

// A process that sends the library bursts of one kind. The library settles
// its port and whether a keyed service takes its sends at its first send and
// keeps both for the process (an inherited look for the default submission
// socket, too), so each kind has a process of its own, forked before this
// one's first send, with its environment set before its own first send.
struct BurstSender {
  pid_t pid = -1;
  int commands = -1;  // a burst's count (0: end), then its go byte
  int reports = -1;   // its ready byte, then its SenderFigures
};

int BurstSenderMain(bool keyed, int commands, int reports) {
  setenv("KX_MAILSLOT_PORT", std::to_string(keyed ? kKeyedPort : plat::kMailslotDefaultPort).c_str(), 1);
  setenv("KX_MAILSLOTD_SOCKET", keyed ? g_sender_socket.c_str() : g_no_socket.c_str(), 1);
  std::vector<char> body(kBody, 'b');
  for (bool first = true;; first = false) {
    int64_t count = 0;
    if (read(commands, &count, sizeof count) != sizeof count || count == 0) return 0;
    // The first send looks up the identity (and the keyed service, which
    // is running by now): to nobody.
    if (first) KXSendData(kPeerAddress, kChannel, body.data(), kBody);
    char byte = 1;
    if (write(reports, &byte, 1) != 1 || read(commands, &byte, 1) != 1) return 1;
    SenderFigures figures;
    std::vector<int64_t> took(static_cast<std::size_t>(count));
    figures.start_ns = now_ns();
    for (int64_t i = 0; i < count; ++i) {
      const int64_t before = now_ns();
      figures.sent += KXSendData(kReceiverAddress, kChannel, body.data(), kBody) == 0;
      took[static_cast<std::size_t>(i)] = now_ns() - before;
    }
    figures.end_ns = now_ns();
    std::nth_element(took.begin(), took.begin() + count / 2, took.end());
    figures.median_us = static_cast<double>(took[static_cast<std::size_t>(count / 2)]) / 1e3;
    if (write(reports, &figures, sizeof figures) != sizeof figures) return 1;
  }
}

bool StartBurstSender(bool keyed, BurstSender* out) {
  int commands[2], reports[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) _exit(BurstSenderMain(keyed, commands[0], reports[1]));
  close(commands[0]);
  close(reports[1]);
  out->pid = pid;
  out->commands = commands[1];
  out->reports = reports[0];
  return pid > 0;
}

// Ends it by a count of 0: the receiving machine's process holds the other
// end of its pipe too.
void StopBurstSender(BurstSender* sender) {
  const int64_t end = 0;
  if (write(sender->commands, &end, sizeof end) != sizeof end) kill(sender->pid, SIGTERM);
  close(sender->commands);
  close(sender->reports);
  if (sender->pid > 0) waitpid(sender->pid, nullptr, 0);
  sender->pid = -1;
}

LibraryBurst SendLibraryBurst(const Receiver& receiver, const BurstSender& sender, int64_t count) {
  LibraryBurst burst;
  char byte = 0;
  const char what = static_cast<char>(Reader::inbox);
  SenderFigures figures;
  Arrivals seen;
  const bool ok = write(sender.commands, &count, sizeof count) == sizeof count &&
                  read(sender.reports, &byte, 1) == 1 && write(receiver.commands, &what, 1) == 1 &&
                  (usleep(20'000), write(sender.commands, &byte, 1) == 1) &&
                  read(sender.reports, &figures, sizeof figures) == sizeof figures &&
                  read(receiver.reports, &seen, sizeof seen) == sizeof seen;
  if (!ok || figures.sent == 0) return burst;
  burst.median_us = figures.median_us;
  burst.mean_us = static_cast<double>(figures.end_ns - figures.start_ns) / 1e3 / static_cast<double>(count);
  if (seen.count > 0)
    burst.delivered_rate =
        static_cast<double>(seen.count) / (static_cast<double>(seen.last_ns - figures.start_ns) / 1e9);
  burst.lost = 1.0 - static_cast<double>(seen.count) / static_cast<double>(count);
  return burst;
}

// Alternating rounds of an unkeyed and a keyed burst; true when the keyed
// delivered rate is at least 0.8 of the unkeyed one.
bool MeasureKeyed(const Receiver& receiver, const BurstSender& plain, const BurstSender& keyed,
                  int64_t burst_size) {
  std::vector<double> plain_cost, plain_mean, plain_rate, plain_lost, keyed_cost, keyed_mean, keyed_rate, keyed_lost;
  for (int round = 0; round < kRounds; ++round) {
    const LibraryBurst p = SendLibraryBurst(receiver, plain, burst_size);
    const LibraryBurst k = SendLibraryBurst(receiver, keyed, burst_size);
    plain_cost.push_back(p.median_us);
    plain_mean.push_back(p.mean_us);
    plain_rate.push_back(p.delivered_rate);
    plain_lost.push_back(p.lost);
    keyed_cost.push_back(k.median_us);
    keyed_mean.push_back(k.mean_us);
    keyed_rate.push_back(k.delivered_rate);
    keyed_lost.push_back(k.lost);
  }
  const double pc = Median(plain_cost), pm = Median(plain_mean), pr = Median(plain_rate);
  const double kc = Median(keyed_cost), km = Median(keyed_mean), kr = Median(keyed_rate);
  std::printf("KXSendData bursts of %lld, unkeyed against keyed (a LAN key), medians of %d rounds each; "
              "a send's median, and the burst's time per send:\n",
              static_cast<long long>(burst_size), kRounds);
  std::printf("unkeyed send %6.2f us  per send %6.2f us  delivered %9.0f msg/s  lost %5.1f %%\n", pc, pm, pr,
              100 * Median(plain_lost));
  std::printf("keyed send   %6.2f us  per send %6.2f us  delivered %9.0f msg/s  lost %5.1f %%  send cost %.2fx "
              "(per send %.2fx)  rate %.2fx (goal >= 0.80)\n",
              kc, km, kr, 100 * Median(keyed_lost), pc > 0 ? kc / pc : 0, pm > 0 ? km / pm : 0,
              pr > 0 ? kr / pr : 0);
  return pr > 0 && kr / pr >= 0.8;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: remote_bench [--messages N] [--burst N] [--samples N] [--pin]\n"
               "As root: sends N datagrams (default 100000) per round to another machine (a\n"
               "veth peer in a namespace of its own) with raw sendto and with KXSendData by\n"
               "IPv4 address and by host name, and prints rates, median call times and ratios.\n"
               "Then sends bursts of N datagrams (default 20000) to a second machine, to a\n"
               "plain UDP socket and through its kxmailslotd into an inbox, and prints what\n"
               "arrived and how fast. --pin puts the sender, the service and the readers on\n"
               "processors 0, 1 and 2.\n"
               "Then sends one message at a time (N samples, default 2000, with --samples),\n"
               "raw UDP and KXSendData into the inbox there, and prints one-way latencies.\n"
               "Then sends bursts of KXSendData unkeyed and through keyed services (a LAN\n"
               "key), with each send's cost and the delivered rates; --pin puts this\n"
               "machine's keyed service on processor 3 and its sending thread on 4.\n");
}

// Reads the command line; -1 when the bench goes on, else its exit status.
int ReadArguments(int argc, char** argv, int64_t* messages, int64_t* burst, bool* pin) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      Usage(stdout);
      return 0;
    }
    if (argument == "--pin") {
      *pin = true;
      continue;
    }
    if ((argument == "--messages" || argument == "--burst") && i + 1 < argc) {
      char* end = nullptr;
      const long long value = std::strtoll(argv[++i], &end, 10);
      if (*end == '\0' && value >= 100) {
        *(argument == "--messages" ? messages : burst) = value;
        continue;
      }
    }
    std::fprintf(stderr, "remote_bench: bad argument '%s'\n", argv[i]);
    Usage(stderr);
    return 2;
  }
  return -1;
}

std::string BinDir() {
  std::array<char, PATH_MAX> self{};
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string path(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 100000, burst = 20000;
  bool pin = false;
  int64_t samples = 2000;
  if (!TakeLatencyArguments(&argc, argv, &samples)) return 2;
  if (const int status = ReadArguments(argc, argv, &count, &burst, &pin); status >= 0) return status;
  if (!MakeTheOtherMachine()) {
    std::fprintf(stderr, "remote_bench: cannot make the network and mount namespaces (needs root and ip)\n");
    return 1;
  }
  char key_dir[] = "/tmp/kxbench-keyXXXXXX";
  if (!mkdtemp(key_dir)) return 1;
  g_key_file = std::string(key_dir) + "/lan.key";
  g_sender_socket = std::string(key_dir) + "/send.sock";
  g_receiver_socket = std::string(key_dir) + "/receive.sock";
  g_no_socket = std::string(key_dir) + "/none.sock";
  setenv("KX_MAILSLOTD_SOCKET", g_no_socket.c_str(), 1);
  const std::string make_key = "head -c 32 /dev/urandom >" + g_key_file + " && chmod 600 " + g_key_file;
  if (std::system(make_key.c_str()) != 0) return 1;
  BurstSender plain_sender, keyed_sender;
  if (!StartBurstSender(false, &plain_sender) || !StartBurstSender(true, &keyed_sender)) return 1;
  Receiver receiver;
  if (!StartReceiver(BinDir(), pin, &receiver)) {
    std::fprintf(stderr, "remote_bench: cannot make the receiving machine and start its kxmailslotd\n");
    return 1;
  }
  if (pin) Pin(0);

  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(plat::kMailslotDefaultPort);
  inet_pton(AF_INET, kPeerAddress, &to.sin_addr);
  std::vector<char> datagram(kDatagram, 'd');
  std::vector<char> body(kBody, 'b');
  auto raw_send = [&] {
    return sendto(raw, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
  };
  auto by_address = [&] { return KXSendData(kPeerAddress, kChannel, body.data(), kBody) == 0; };
  auto by_name = [&] { return KXSendData(kPeerName, kChannel, body.data(), kBody) == 0; };

  // The first send looks up the identity; keep that out of the measurement.
  by_address();
  int64_t failures = 0;
  std::printf("remote_bench%s: %lld datagrams of %zu bytes per round, best of %d rounds\n", pin ? " (pinned)" : "",
              static_cast<long long>(count), kDatagram, kRounds);
  const Figures floor = Measure(count, raw_send, &failures);
  const Figures address = Measure(count, by_address, &failures);
  const Figures name = Measure(count / 10, by_name, &failures);
  std::printf("raw sendto              %9.0f msg/s  median %6.2f us\n", floor.rate, floor.median_us);
  std::printf("KXSendData by IPv4      %9.0f msg/s  median %6.2f us  rate %.2fx (goal >= 0.85)  latency %.2fx\n",
              address.rate, address.median_us, address.rate / floor.rate, address.median_us / floor.median_us);
  std::printf("KXSendData by host name %9.0f msg/s  median %6.2f us  rate %.2fx  latency %.2fx\n", name.rate,
              name.median_us, name.rate / floor.rate, name.median_us / floor.median_us);
  if (failures) std::printf("%lld sends failed\n", static_cast<long long>(failures));

  MeasureDeliveries(receiver, burst);
  // Each sender's requests wait in its own connection to the keyed
  // service, as far as its send buffer allows; net.unix.max_dgram_qlen
  // (this namespace's: the kernel's default, 10) plays no part.
  if (const pid_t keyed_service = StartSendingKeyedService(BinDir(), pin); keyed_service < 0) {
    std::fprintf(stderr, "remote_bench: cannot start this machine's keyed kxmailslotd\n");
  } else {
    MeasureKeyed(receiver, plain_sender, keyed_sender, burst);
    kill(keyed_service, SIGTERM);
    waitpid(keyed_service, nullptr, 0);
  }
  StopBurstSender(&plain_sender);
  StopBurstSender(&keyed_sender);

  // Latency: one message at a time.
  MeasureLatencies(receiver, samples, pin);

  const char end = static_cast<char>(Reader::end);
  if (write(receiver.commands, &end, 1) == 1) waitpid(receiver.machine, nullptr, 0);
  const std::string remove_key = std::string("rm -rf ") + key_dir;
  if (std::system(remove_key.c_str()) != 0) std::fprintf(stderr, "remote_bench: %s is left\n", key_dir);
  return failures ? 1 : 0;
}
