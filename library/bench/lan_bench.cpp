// One-way latency to another machine: from the sender's call to the moment
// the message can be read on the other machine, for a raw UDP datagram (the
// floor), for KXSendData by IPv4 address and for KXSendData by host name, all
// in the same run. The two machines are network namespaces of one machine,
// so both ends read the same monotonic clock. e2e/lan/lan_bench.sh sets them
// up and runs both roles:
//
//   lan_bench receive COUNT        # on the receiving machine, before the sender
//   lan_bench send HOST NAME COUNT # HOST its address, NAME its host name
//
// The receiver reads the relay inbox PelmR007 itself (the service delivers
// into it; no relay is involved) and a UDP socket on port 45055.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "kxcall.h"
#include "platform.h"

namespace {

constexpr uint16_t kRawPort = 45055;
constexpr int32_t kChannel = 7;
constexpr int32_t kEnvelope = 76;
enum Kind : char { kRaw = 'r', kAddress = 'a', kName = 'n', kEnd = 'e' };

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Body: kind, then the send time.
struct Stamp {
  char kind;
  int64_t sent_ns;
};

double median_us(std::vector<int64_t>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return static_cast<double>(values[values.size() / 2]) / 1e3;
}

int receive(long count) {
  const int32_t inbox = plat::mailslot_create("\\\\.\\mailslot\\PelmR007");
  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kRawPort);
  if (inbox <= 0 || raw < 0 || bind(raw, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "lan_bench: cannot make the inbox PelmR007 or bind UDP port %u\n", kRawPort);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  std::vector<int64_t> latencies[3];
  static std::array<std::byte, 70000> buffer;
  const int64_t give_up = now_ns() + (count * 4 + 20) * 1'000'000'000L / 100;
  bool ended = false;
  while (!ended && now_ns() < give_up) {
    Stamp stamp{};
    int32_t n = 0;
    const bool from_inbox = plat::mailslot_read(inbox, buffer, &n) && n >= kEnvelope + static_cast<int32_t>(sizeof stamp);
    if (from_inbox) {
      std::memcpy(&stamp, buffer.data() + kEnvelope, sizeof stamp);
    } else {
      ssize_t got = recv(raw, buffer.data(), buffer.size(), 0);
      if (got < static_cast<ssize_t>(sizeof stamp)) continue;  // busy-polled: both ends are cheap to look at
      std::memcpy(&stamp, buffer.data(), sizeof stamp);
    }
    const int64_t latency = now_ns() - stamp.sent_ns;
    switch (stamp.kind) {
      case kRaw: latencies[0].push_back(latency); break;
      case kAddress: latencies[1].push_back(latency); break;
      case kName: latencies[2].push_back(latency); break;
      case kEnd: ended = true; break;
      default: break;
    }
  }
  const double floor = median_us(latencies[0]);
  std::printf("one-way to the other machine's inbox, medians of %ld each:\n", count);
  std::printf("  raw UDP datagram        %8.1f us  (%zu arrived)\n", floor, latencies[0].size());
  const char* names[] = {"KXSendData by IPv4     ", "KXSendData by host name"};
  for (int k = 1; k < 3; ++k) {
    const double m = median_us(latencies[k]);
    std::printf("  %s %8.1f us  (%zu arrived)  ratio %.2f\n", names[k - 1], m, latencies[k].size(),
                floor > 0 ? m / floor : 0.0);
  }
  return 0;
}

int send(const char* host, const char* name, long count) {
  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRawPort);
  if (raw < 0 || inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    std::fprintf(stderr, "lan_bench: '%s' is not an IPv4 address\n", host);
    return 2;
  }
  // A datagram as large as the library's: envelope, inbox name and header.
  std::array<char, 6 + 8 + kEnvelope + sizeof(Stamp)> datagram{};
  KXSendData(host, 99, "warm-up", 0);  // the identity lookup stays out of the figures
  for (long i = 0; i < count; ++i) {
    Stamp stamp{kRaw, now_ns()};
    std::memcpy(datagram.data(), &stamp, sizeof stamp);
    sendto(raw, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    plat::sleep_ms(2);
    stamp = {kAddress, now_ns()};
    KXSendData(host, kChannel, &stamp, sizeof stamp);
    plat::sleep_ms(2);
    stamp = {kName, now_ns()};
    KXSendData(name, kChannel, &stamp, sizeof stamp);
    plat::sleep_ms(2);
  }
  Stamp end{kEnd, now_ns()};
  KXSendData(host, kChannel, &end, sizeof end);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "receive" && argc == 3) return receive(std::strtol(argv[2], nullptr, 10));
  if (role == "send" && argc == 5) return send(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  std::fprintf(role == "--help" ? stdout : stderr,
               "usage: lan_bench receive COUNT\n"
               "       lan_bench send HOST-ADDRESS HOST-NAME COUNT\n"
               "One-way latency to another machine's inbox against raw UDP; run by\n"
               "e2e/lan/lan_bench.sh, which makes the machines.\n");
  return role == "--help" ? 0 : 2;
}
