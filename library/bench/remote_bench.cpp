// SPDX-License-Identifier: MIT
// Remote sends against the datagram floor: KXSendData to another machine,
// by IPv4 address and by host name, beside a raw UDP sendto of a datagram
// of the same size on one socket, measured in the same run. Run by hand as
// root: remote_bench [--messages N].
//
// The bench makes a network namespace of its own with a veth pair whose far
// end holds no address, and a fixed neighbour entry for the "other machine"
// 10.213.0.2, so that every datagram leaves through a real interface and
// nothing answers; a mount namespace of its own lets it name that machine
// in /etc/hosts.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>
#include <vector>

#include "bench_arguments.h"
#include "kxcall.h"
#include "platform.h"

namespace {

constexpr char kPeerAddress[] = "10.213.0.2";
constexpr char kPeerName[] = "kxbench-peer";
constexpr int32_t kChannel = 7;
constexpr int32_t kBody = 32;
// Datagram of a 32-byte body: header (6) + "PelmR007" (8) + envelope (76) + body.
constexpr std::size_t kDatagram = 6 + 8 + 76 + kBody;
constexpr int kRounds = 5;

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

// Best of several rounds of count calls of send().
// Nanoseconds: one call is a few microseconds.
int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: remote_bench [--messages N]\n"
               "As root: sends N datagrams (default 100000) per round to another machine (a\n"
               "veth peer in a namespace of its own) with raw sendto and with KXSendData by\n"
               "IPv4 address and by host name, and prints rates, median call times and ratios.\n");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 100000;
  if (const int status = bench::ReadMessagesOption(argc, argv, "remote_bench", 100, &count, Usage); status >= 0) {
    return status;
  }
  if (!MakeTheOtherMachine()) {
    std::fprintf(stderr, "remote_bench: cannot make the network and mount namespaces (needs root and ip)\n");
    return 1;
  }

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
  std::printf("remote_bench: %lld datagrams of %zu bytes per round, best of %d rounds\n",
              static_cast<long long>(count), kDatagram, kRounds);
  const Figures floor = Measure(count, raw_send, &failures);
  const Figures address = Measure(count, by_address, &failures);
  const Figures name = Measure(count / 10, by_name, &failures);
  std::printf("raw sendto              %9.0f msg/s  median %6.2f us\n", floor.rate, floor.median_us);
  std::printf("KXSendData by IPv4      %9.0f msg/s  median %6.2f us  rate %.2fx (goal >= 0.50)  latency %.2fx "
              "(goal <= 2.00)\n",
              address.rate, address.median_us, address.rate / floor.rate, address.median_us / floor.median_us);
  std::printf("KXSendData by host name %9.0f msg/s  median %6.2f us  rate %.2fx  latency %.2fx\n", name.rate,
              name.median_us, name.rate / floor.rate, name.median_us / floor.median_us);
  if (failures) std::printf("%lld sends failed\n", static_cast<long long>(failures));
  return failures ? 1 : 0;
}
