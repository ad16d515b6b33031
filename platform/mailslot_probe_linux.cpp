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
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_set>

namespace plat {
namespace {

// Both ends of the discovery exchange sit here. The answering side recognises a probe and builds
// the reply into a fixed buffer; the asking side sends the probe to each broadcast address it is
// given, then gathers replies until its time runs out. Replies pass through the decoder before
// they reach the caller's array, which ends up without repeated addresses and sorted. Each call
// opens and closes its own socket, so no state outlives it.
constexpr std::array<std::byte, 7> kProbe = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'}, std::byte{'S'},
                                             std::byte{1},   std::byte{0},   std::byte{'?'}};
static_assert(kProbe.size() == kMailslotProbeSize);
constexpr std::size_t kVersionMax = 64;
constexpr std::size_t kHostMax = 255;

// Decodes an answer into a peer; false when it is not one.
bool decode_answer(std::span<const std::byte> datagram, MailslotPeer* peer) {
  // The shortest answer is 8 bytes: the seven of the header and the zero byte, with both texts
  // empty.
  if (datagram.size() < kProbe.size() + 1 || datagram.size() > kMailslotAnswerMax) return false;
  if (!std::equal(kProbe.begin(), kProbe.end() - 1, datagram.begin()) || datagram[6] != std::byte{'!'})
    return false;
  auto rest = datagram.subspan(kProbe.size());
  auto zero = std::find(rest.begin(), rest.end(), std::byte{0});
  if (zero == rest.end()) return false;
  std::size_t version = static_cast<std::size_t>(zero - rest.begin());
  // The host name has no terminator of its own; it is what remains. With 13 bytes after the header
  // and the zero at index 3, the version takes 3 and the host 13 - 3 - 1 = 9.
  std::size_t host = rest.size() - version - 1;
  if (version > kVersionMax || host > kHostMax) return false;
  std::memcpy(peer->version, rest.data(), version);
  peer->version[version] = '\0';
  std::memcpy(peer->host_name, rest.data() + version + 1, host);
  peer->host_name[host] = '\0';
  return true;
}

int64_t now_ms() { return monotonic_us() / 1000; }

// The prober's receive buffer, as asked for (the kernel counts twice that).
constexpr int kProbeReceiveBuffer = 2 << 20;

}  // namespace

bool mailslot_is_probe(std::span<const std::byte> datagram) {
  return datagram.size() == kProbe.size() && std::equal(kProbe.begin(), kProbe.end(), datagram.begin());
}

std::size_t mailslot_probe_answer(std::string_view version, std::string_view host_name,
                                  std::span<std::byte, kMailslotAnswerMax> out) {
  // Cut to the limits that decode_answer enforces, since a longer text would get the whole answer
  // rejected.
  version = version.substr(0, std::min(version.size(), kVersionMax));
  host_name = host_name.substr(0, std::min(host_name.size(), kHostMax));
  auto p = std::copy(kProbe.begin(), kProbe.end() - 1, out.begin());
  *p++ = std::byte{'!'};
  p = std::transform(version.begin(), version.end(), p, [](char c) { return static_cast<std::byte>(c); });
  *p++ = std::byte{0};
  p = std::transform(host_name.begin(), host_name.end(), p, [](char c) { return static_cast<std::byte>(c); });
  return static_cast<std::size_t>(p - out.begin());
}

int32_t mailslot_probe(std::vector<MailslotPeer>* out, int timeout_ms) {
  out->clear();
  // A keyed service probes for this machine: its tagged probe, and the
  // answers whose tags it verified, each behind the answering address.
  const int keyed = mailslot_submit_probe();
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
  // Room for the answers that come while this process waits for a
  // processor: a segment of 2000 machines answers within the 250 ms spread,
  // eight answers a millisecond, about 1 KiB each as the kernel counts them.
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN.
  int room = kProbeReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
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
  std::unordered_set<uint32_t> known;
  const int64_t deadline = now_ms() + timeout_ms;
  int64_t last_new = -1;  // when the latest new machine answered
  // Answers are taken a batch at a time: one wake-up per burst, not per answer.
  // Through a keyed service each answer comes behind its 4-byte address.
  constexpr std::size_t kAtOnce = 64;
  // The call's own (about 21 KiB, on the heap): threads may probe at once.
  const auto buffers = std::make_unique<std::array<std::array<std::byte, kMailslotAnswerMax + 5>, kAtOnce>>();
  std::array<sockaddr_in, kAtOnce> sources{};
  std::array<iovec, kAtOnce> parts{};
  std::array<mmsghdr, kAtOnce> headers{};
  for (;;) {
    const int64_t now = now_ms();
    int64_t until = deadline;
    if (last_new >= 0) until = std::min(until, last_new + kMailslotProbeQuietMs);
    if (now >= until) break;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(until - now)) <= 0) continue;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      parts[i] = {(*buffers)[i].data(), (*buffers)[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = keyed >= 0 ? nullptr : &sources[i];
      headers[i].msg_hdr.msg_namelen = keyed >= 0 ? 0 : sizeof sources[i];
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int taken = recvmmsg(fd, headers.data(), kAtOnce, MSG_DONTWAIT, nullptr);
    // The keyed service closed its connection (it stopped): nothing more comes.
    if (keyed >= 0 && taken > 0 && headers[0].msg_len == 0) break;
    for (int i = 0; i < taken; ++i) {
      std::span<const std::byte> answer((*buffers)[i].data(), headers[i].msg_len);
      uint32_t address = sources[i].sin_addr.s_addr;
      if (keyed >= 0) {
        if (answer.size() < 4) continue;
        std::memcpy(&address, answer.data(), 4);
        answer = answer.subspan(4);
      }
      MailslotPeer peer;
      if (!decode_answer(answer, &peer)) continue;
      peer.address = address;
      if (!known.insert(peer.address).second) continue;
      out->push_back(peer);
      last_new = now_ms();
    }
  }
  close(fd);
  std::sort(out->begin(), out->end(),
            [](const MailslotPeer& a, const MailslotPeer& b) { return ntohl(a.address) < ntohl(b.address); });
  return static_cast<int32_t>(out->size());
}

}  // namespace plat
