// SPDX-License-Identifier: MIT
// Who is there: the probe datagram that mailslot services answer, and the
// prober that broadcasts it and collects the answers.
//
// A probe is a datagram without an inbox name (N = 0) whose data is "?"; the
// answer, sent back to the probe's source, is N = 0, "!", the service's
// version text, a zero byte and its host name.
#include "platform.h"
#include "platform_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

constexpr std::array<std::byte, 7> kProbe = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'}, std::byte{'S'},
                                             std::byte{1},   std::byte{0},   std::byte{'?'}};
static_assert(kProbe.size() == kMailslotProbeSize);
constexpr std::size_t kVersionMax = 64;
constexpr std::size_t kHostMax = 255;

// Decodes an answer into a peer; false when it is not one.
bool decode_answer(std::span<const std::byte> datagram, MailslotPeer* peer) {
  if (datagram.size() < kProbe.size() + 1 || datagram.size() > kMailslotAnswerMax) return false;
  if (!std::equal(kProbe.begin(), kProbe.end() - 1, datagram.begin()) || datagram[6] != std::byte{'!'})
    return false;
  auto rest = datagram.subspan(kProbe.size());
  auto zero = std::find(rest.begin(), rest.end(), std::byte{0});
  if (zero == rest.end()) return false;
  std::size_t version = static_cast<std::size_t>(zero - rest.begin());
  std::size_t host = rest.size() - version - 1;
  if (version > kVersionMax || host > kHostMax) return false;
  std::memcpy(peer->version, rest.data(), version);
  peer->version[version] = '\0';
  std::memcpy(peer->host_name, rest.data() + version + 1, host);
  peer->host_name[host] = '\0';
  return true;
}

int64_t now_ms() { return monotonic_us() / 1000; }

}  // namespace

bool mailslot_is_probe(std::span<const std::byte> datagram) {
  return datagram.size() == kProbe.size() && std::equal(kProbe.begin(), kProbe.end(), datagram.begin());
}

std::size_t mailslot_probe_answer(std::string_view version, std::string_view host_name,
                                  std::span<std::byte, kMailslotAnswerMax> out) {
  version = version.substr(0, std::min(version.size(), kVersionMax));
  host_name = host_name.substr(0, std::min(host_name.size(), kHostMax));
  auto p = std::copy(kProbe.begin(), kProbe.end() - 1, out.begin());
  *p++ = std::byte{'!'};
  p = std::transform(version.begin(), version.end(), p, [](char c) { return static_cast<std::byte>(c); });
  *p++ = std::byte{0};
  p = std::transform(host_name.begin(), host_name.end(), p, [](char c) { return static_cast<std::byte>(c); });
  return static_cast<std::size_t>(p - out.begin());
}

int32_t mailslot_probe(std::span<MailslotPeer> out, int timeout_ms) {
  // A keyed service probes for this machine: its tagged probe, and the
  // answers whose tags it verified, each behind the answering address.
  const int keyed = mailslot_submit_probe(timeout_ms);
  std::array<uint32_t, 16> broadcasts{};
  const std::size_t targets = keyed >= 0 ? 1 : detail::broadcast_addresses(broadcasts);
  if (targets == 0) {
    set_last_error(kErrorBadNetPath);
    return -1;
  }
  int fd = keyed >= 0 ? keyed : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    set_last_error(kErrorGenFailure);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Room for the answers of a few hundred machines that come at once while
  // this process waits for a processor (as far as net.core.rmem_max allows).
  int room = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  bool sent = keyed >= 0;
  for (std::size_t i = 0; keyed < 0 && i < targets; ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mailslot_network_port());
    to.sin_addr.s_addr = broadcasts[i];
    sent |= sendto(fd, kProbe.data(), kProbe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(kProbe.size());
  }
  if (!sent) {
    close(fd);
    set_last_error(kErrorGenFailure);
    return -1;
  }
  std::size_t count = 0;
  const int64_t deadline = now_ms() + timeout_ms;
  int64_t last_new = -1;  // when the latest new machine answered
  std::array<std::byte, kMailslotAnswerMax + 5> buffer;
  for (;;) {
    const int64_t now = now_ms();
    int64_t until = deadline;
    if (last_new >= 0) until = std::min(until, last_new + kMailslotProbeQuietMs);
    if (now >= until) break;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(until - now)) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
    if (n <= 0) continue;
    std::span<const std::byte> answer(buffer.data(), static_cast<std::size_t>(n));
    if (keyed >= 0) {
      if (answer.size() < 4) continue;
      std::memcpy(&from.sin_addr.s_addr, answer.data(), 4);
      answer = answer.subspan(4);
    }
    MailslotPeer peer;
    if (!decode_answer(answer, &peer)) continue;
    peer.address = from.sin_addr.s_addr;
    auto known = std::find_if(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count),
                              [&](const MailslotPeer& p) { return p.address == peer.address; });
    if (known == out.begin() + static_cast<std::ptrdiff_t>(count) && count < out.size()) {
      out[count++] = peer;
      last_new = now_ms();
    }
  }
  close(fd);
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count),
            [](const MailslotPeer& a, const MailslotPeer& b) { return ntohl(a.address) < ntohl(b.address); });
  return static_cast<int32_t>(count);
}

}  // namespace plat
