// SPDX-License-Identifier: MIT
#include "keyed.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drop_log.h"
#include "kxversion.h"
#include "lan_key.h"
#include "platform.h"
#include "replay_window.h"
#include "send_thread.h"

namespace mailslotd {
namespace {

// The envelope fields the service stamps (library/envelope.h) and the
// verified mark: the first byte of the envelope's reserved field.
constexpr std::size_t kEnvelopeSize = 76;
constexpr std::size_t kIpOffset = 9, kIpWidth = 16;
constexpr std::size_t kHostOffset = 25, kHostWidth = 40;
constexpr std::size_t kMarkOffset = 65, kReservedWidth = 3;
// The verified mark: the whole reserved field, "KV" and 1.
constexpr std::array<std::byte, kReservedWidth> kVerifiedMark = {std::byte{'K'}, std::byte{'V'}, std::byte{1}};

constexpr const char* kDropWhat[] = {"untagged", "malformed keyed", "unknown key id",
                                     "tag that does not verify (another key, forged, or meant for another machine)",
                                     "replayed", "outside the clock's skew or from before this start"};
constexpr int64_t kLogIntervalUs = 10'000'000;
constexpr std::size_t kProbersMax = 8;
// Requests taken with one receive: one batch of the sending thread.
constexpr std::size_t kRequestsAtOnce = SendThread::kDatagramsPerBatch;
constexpr std::size_t kBroadcastsMax = SendThread::kBroadcastsMax;
// Requests taken before the service looks at its network socket again.
constexpr std::size_t kRequestsPerWake = 512;
// Local processes connected at once (each that sends to another machine
// holds one connection); one more is refused, and its writes fail.
constexpr std::size_t kConnectionsMax = 512;
// Room for the answers a prober is handed (net.core.wmem_max may cut it).
constexpr int kProberSendBuffer = 1 << 20;
constexpr int64_t kProberUs = 30'000'000;

uint64_t realtime_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool carries_envelope(std::string_view name, std::size_t length) {
  if (length < kEnvelopeSize || name.size() < 5) return false;
  static constexpr char kRelay[] = "pelmr";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kRelay[i]) return false;
  }
  return true;
}

}  // namespace

struct Keyed::Impl {
  LanKeys keys;
  bool transition = false;
  int network_fd = -1;
  int listen_fd = -1;
  // Waits for the listener and every connection: what the main loop waits on.
  int epoll_fd = -1;
  // Held open so that a connection can still be taken, and closed, when the
  // process has no descriptor left.
  int spare_fd = -1;
  std::array<int, kConnectionsMax> connections{};  // -1: a free place
  uint64_t connections_refused = 0;
  int64_t refused_logged_us = -1;
  std::array<char, 108> submit_path{};
  uint32_t sender = 0;
  uint64_t counter = 0;
  ReplayWindow window{realtime_us()};
  std::array<std::byte, kIpWidth> ip{};
  std::array<std::byte, kHostWidth> host{};
  std::array<char, 256> host_text{};
  std::array<uint64_t, static_cast<std::size_t>(Drop::count)> drops{};
  std::array<uint64_t, static_cast<std::size_t>(Drop::count)> unlogged{};
  std::array<int64_t, static_cast<std::size_t>(Drop::count)> interval_end{};
  uint64_t verified = 0, unverified = 0, submitted = 0, refused = 0;
  uint32_t last_uid = static_cast<uint32_t>(-2);
  std::array<int, kProbersMax> probers{};  // their connections
  std::array<int64_t, kProbersMax> prober_until{};
  std::array<std::byte, kKeyedDatagramMax> out{};
  // Local sends are taken in batches, one receive for up to kRequestsAtOnce
  // requests of a connection, stamped and tagged into a batch of the
  // sending thread, which sends it with one sendmmsg (a broadcast once per
  // broadcast address). While its ring is full no request is taken.
  std::array<plat::MailslotRequest, kRequestsAtOnce> requests;
  SendThread sending;
  // The destination the last verified datagram was tagged for, tried first.
  uint32_t last_destination = kBroadcastDestination;

  uint64_t next_counter() {
    counter = std::max(counter + 1, realtime_us());
    return counter;
  }

  void drop(Drop reason, const sockaddr_in& from, int64_t now_us) {
    const auto i = static_cast<std::size_t>(reason);
    ++drops[i];
    if (interval_end[i] != 0 && now_us < interval_end[i]) {
      ++unlogged[i];
      return;
    }
    std::array<char, 16> address{};
    plat::ipv4_text(from.sin_addr.s_addr, address);
    log_format("dropped a %s datagram from %s:%u", kDropWhat[i], address.data(),
               static_cast<unsigned>(ntohs(from.sin_port)));
    interval_end[i] = now_us + kLogIntervalUs;
  }

  // The destinations a datagram may be tagged for: broadcast and each own
  // address, the one the last verified datagram was tagged for first, so
  // that a burst costs one finished tag per datagram.
  std::size_t destinations(std::span<uint32_t> out_list) {
    out_list[0] = kBroadcastDestination;
    const std::size_t n = 1 + plat::ipv4_interface_addresses(out_list.subspan(1));
    for (std::size_t i = 1; i < n; ++i)
      if (out_list[i] == last_destination) std::swap(out_list[0], out_list[i]);
    return n;
  }

  AnswerSent send_to(std::span<const std::byte> datagram, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = address;
    if (sendto(network_fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      return AnswerSent::sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return AnswerSent::would_block;
    return AnswerSent::failed;
  }

  // A keyed datagram to one machine; what became of the send.
  AnswerSent send_keyed(uint32_t address, uint16_t port, std::string_view name, std::span<const std::byte> data) {
    const std::size_t length = encode_keyed(keys.keys[0], sender, next_counter(), address, name, data, out);
    return send_to({out.data(), length}, address, port);
  }

  AnswerSent answer_probe(const sockaddr_in& from) {
    std::array<std::byte, plat::kMailslotAnswerMax> answer;
    const std::size_t length = plat::mailslot_probe_answer(KX_VERSION_STRING, host_text.data(), answer);
    // The service's part of the unkeyed answer: "!", version, zero, host name.
    return send_keyed(from.sin_addr.s_addr, from.sin_port, {}, std::span(answer).subspan(6, length - 6));
  }

  // A verified answer goes to the local askers that wait, as the unkeyed
  // answer they would have got, behind the answering address.
  void forward_answer(const sockaddr_in& from, std::span<const std::byte> data, int64_t now_us) {
    std::array<std::byte, 4 + 6 + plat::kMailslotAnswerMax> reply{};
    std::memcpy(reply.data(), &from.sin_addr.s_addr, 4);
    const std::byte head[6] = {std::byte{'K'}, std::byte{'X'}, std::byte{'M'}, std::byte{'S'}, std::byte{1},
                               std::byte{0}};
    std::memcpy(reply.data() + 4, head, 6);
    const std::size_t n = std::min(data.size(), plat::kMailslotAnswerMax - 6);
    std::memcpy(reply.data() + 10, data.data(), n);
    for (std::size_t i = 0; i < kProbersMax; ++i) {
      if (prober_until[i] == 0) continue;
      if (now_us > prober_until[i] || !plat::mailslot_submit_reply(probers[i], {reply.data(), 10 + n}))
        prober_until[i] = 0;
    }
  }

  void accept_connections(int64_t now_us) {
    for (;;) {
      int fd = plat::mailslot_submit_accept(listen_fd);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
        // Taken with the spare descriptor and refused, so that the listener
        // does not stay readable for ever.
        close(spare_fd);
        fd = plat::mailslot_submit_accept(listen_fd);
        if (fd >= 0) close(fd);
        spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fd = -1;
        refuse_connection(now_us, "no descriptor left");
        continue;
      }
      if (fd < 0) return;
      std::size_t place = 0;
      while (place < kConnectionsMax && connections[place] >= 0) ++place;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = place + 1;
      if (place == kConnectionsMax || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        refuse_connection(now_us, "too many local senders at once");
        continue;
      }
      connections[place] = fd;
    }
  }

  void refuse_connection(int64_t now_us, const char* why) {
    ++connections_refused;
    if (refused_logged_us >= 0 && now_us - refused_logged_us < kLogIntervalUs) return;
    log_format("refused a local sender's connection: %s (%llu so far)", why,
               static_cast<unsigned long long>(connections_refused));
    refused_logged_us = now_us;
  }

  void close_connection(std::size_t place) {
    const int fd = connections[place];
    for (std::size_t i = 0; i < kProbersMax; ++i)
      if (prober_until[i] != 0 && probers[i] == fd) prober_until[i] = 0;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections[place] = -1;
  }

  // A message request: stamped in place, tagged into slot and added to batch.
  void queue_message(std::span<std::byte> request, std::array<std::byte, kKeyedDatagramMax>& slot,
                     SendThread::Batch& batch) {
    plat::MailslotSubmitted message;
    if (plat::mailslot_submit_decode(request, &message) == 0) {
      ++refused;
      return;
    }
    // The data lies inside the request buffer: stamped in place.
    auto data =
        request.subspan(static_cast<std::size_t>(message.data.data() - request.data()), message.data.size());
    if (carries_envelope(message.name, data.size())) stamp(data);
    const std::size_t length = encode_keyed(keys.keys[0], sender, next_counter(),
                                            message.broadcast ? kBroadcastDestination : message.address,
                                            message.name, data, slot);
    if (!message.broadcast) {
      batch.add({slot.data(), length}, message.address, message.port);
    } else {
      add_broadcast({slot.data(), length}, message.port, batch);
    }
    ++submitted;
  }

  void add_broadcast(std::span<const std::byte> datagram, uint16_t port, SendThread::Batch& batch) {
    std::array<uint32_t, kBroadcastsMax> broadcasts{};
    const std::size_t n = plat::ipv4_broadcast_addresses(broadcasts);
    for (std::size_t i = 0; i < n; ++i) batch.add(datagram, broadcasts[i], port);
  }

  void stamp(std::span<std::byte> message) {
    std::copy(ip.begin(), ip.end(), message.begin() + kIpOffset);
    std::copy(host.begin(), host.end(), message.begin() + kHostOffset);
    std::fill_n(message.begin() + kMarkOffset, kReservedWidth, std::byte{0});
  }
};

Keyed::Keyed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Keyed::~Keyed() {
  Impl& k = *impl_;
  for (int fd : k.connections)
    if (fd >= 0) close(fd);
  for (int fd : {k.epoll_fd, k.spare_fd})
    if (fd >= 0) close(fd);
  if (k.listen_fd >= 0) {
    close(k.listen_fd);
    unlink(k.submit_path.data());
  }
}

std::unique_ptr<Keyed> Keyed::start(const KeyedSettings& settings, int network_fd, bool* failed) {
  *failed = false;
  if (!settings.key_file) return nullptr;
  auto impl = std::make_unique<Impl>();
  std::array<char, 160> why{};
  if (!load_lan_keys(settings.key_file, &impl->keys, why)) {
    if (settings.key_optional && access(settings.key_file, R_OK) != 0) {
      log_format("no LAN key at %s: unkeyed", settings.key_file);
      return nullptr;
    }
    if (settings.key_optional && std::strcmp(why.data(), "the file holds no key") == 0) {
      log_format("the LAN key file %s is empty: unkeyed", settings.key_file);
      return nullptr;
    }
    log_format("cannot use the LAN key %s: %s", settings.key_file, why.data());
    *failed = true;
    return nullptr;
  }
  impl->transition = settings.transition;
  impl->network_fd = network_fd;
  std::random_device random;
  impl->sender = random();
  const int on = 1;
  setsockopt(network_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // The identity stamped into the envelopes of this machine's sends, as the
  // library would write it: the host name cut to 39 characters, and the
  // first address that name resolves to.
  if (!plat::host_name(impl->host_text)) impl->host_text[0] = '\0';
  const std::size_t host_length = std::min<std::size_t>(std::strlen(impl->host_text.data()), kHostWidth - 1);
  std::memcpy(impl->host.data(), impl->host_text.data(), host_length);
  uint32_t address = 0;
  if (impl->host_text[0] && plat::host_resolve_ipv4(impl->host_text.data(), &address)) {
    std::array<char, 16> text{};
    plat::ipv4_text(address, text);
    std::memcpy(impl->ip.data(), text.data(), std::strlen(text.data()));
  }
  const std::string_view path = settings.submit_path ? std::string_view(settings.submit_path) : plat::mailslot_submit_path();
  if (path.size() >= impl->submit_path.size()) {
    log_format("the submission socket's path is too long");
    *failed = true;
    return nullptr;
  }
  std::memcpy(impl->submit_path.data(), path.data(), path.size());
  impl->connections.fill(-1);
  impl->listen_fd = plat::mailslot_submit_listen(impl->submit_path.data());
  impl->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listener{};
  listener.events = EPOLLIN;
  listener.data.u64 = 0;
  if (impl->listen_fd < 0 || impl->epoll_fd < 0 ||
      epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->listen_fd, &listener) != 0) {
    log_format("cannot listen on the submission socket %s: %s", impl->submit_path.data(), std::strerror(errno));
    *failed = true;
    return nullptr;
  }
  if (!impl->sending.start(network_fd)) {
    log_format("cannot start the sending thread: %s", std::strerror(errno));
    *failed = true;
    return nullptr;
  }
  // A descriptor per connected local sender: room for all of them beside
  // the service's own (kept inbox connections among them).
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4 * kConnectionsMax) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kConnectionsMax);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  impl->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  log_format("keyed: %zu key(s), signing with key id %u%s; local sends through %s", impl->keys.count,
             static_cast<unsigned>(impl->keys.keys[0].id),
             impl->transition ? ", transition mode (untagged datagrams taken, unverified)" : "",
             impl->submit_path.data());
  return std::unique_ptr<Keyed>(new Keyed(std::move(impl)));
}

Keyed::Verdict Keyed::take(std::span<std::byte> datagram, std::size_t real_length, const sockaddr_in& from,
                           int64_t now_us, Deliveries::Incoming* out) {
  Impl& k = *impl_;
  if (real_length > datagram.size()) datagram = datagram.first(datagram.size());
  std::array<uint32_t, 17> destinations{};
  const std::size_t n = k.destinations(destinations);
  KeyedDatagram keyed;
  const KeyedFault fault =
      real_length > kKeyedDatagramMax ? KeyedFault::too_large
                                      : decode_keyed(k.keys, datagram, std::span(destinations).first(n), &keyed);
  switch (fault) {
    case KeyedFault::untagged: {
      if (!k.transition) {
        k.drop(Drop::untagged, from, now_us);
        return Verdict::done;
      }
      plat::MailslotDatagram plain{};
      if (plat::mailslot_is_probe(datagram) || real_length > plat::kMailslotDatagramMax ||
          plat::mailslot_datagram_decode(datagram, &plain) != plat::DatagramFault::none)
        return Verdict::pass;
      // Unverified: whatever mark it carries is taken off.
      const std::size_t offset = static_cast<std::size_t>(plain.data.data() - datagram.data());
      if (carries_envelope(plain.name, plain.data.size()))
        std::fill_n(datagram.begin() + static_cast<std::ptrdiff_t>(offset + kMarkOffset), kReservedWidth, std::byte{0});
      ++k.unverified;
      *out = {plain.name, plain.data, from};
      return Verdict::deliver;
    }
    case KeyedFault::malformed:
    case KeyedFault::too_large: k.drop(Drop::malformed, from, now_us); return Verdict::done;
    case KeyedFault::unknown_key: k.drop(Drop::unknown_key, from, now_us); return Verdict::done;
    case KeyedFault::bad_tag: k.drop(Drop::bad_tag, from, now_us); return Verdict::done;
    case KeyedFault::none: k.last_destination = keyed.destination; break;
  }
  switch (k.window.take(keyed.sender, keyed.counter, realtime_us())) {
    case ReplayWindow::Verdict::replayed: k.drop(Drop::replayed, from, now_us); return Verdict::done;
    case ReplayWindow::Verdict::stale: k.drop(Drop::stale, from, now_us); return Verdict::done;
    case ReplayWindow::Verdict::fresh: break;
  }
  if (keyed.name.empty()) {
    if (keyed.data.size() == 1 && keyed.data[0] == std::byte{'?'}) return Verdict::answer;
    if (!keyed.data.empty() && keyed.data[0] == std::byte{'!'}) k.forward_answer(from, keyed.data, now_us);
    else k.drop(Drop::malformed, from, now_us);
    return Verdict::done;
  }
  const std::size_t offset = static_cast<std::size_t>(keyed.data.data() - datagram.data());
  if (carries_envelope(keyed.name, keyed.data.size()))
    std::copy(kVerifiedMark.begin(), kVerifiedMark.end(), datagram.begin() + static_cast<std::ptrdiff_t>(offset + kMarkOffset));
  ++k.verified;
  *out = {keyed.name, keyed.data, from};
  return Verdict::deliver;
}

AnswerSent Keyed::answer(const sockaddr_in& to) { return impl_->answer_probe(to); }

int Keyed::submit_fd() { return impl_->sending.next() ? impl_->epoll_fd : impl_->sending.room_descriptor(); }

std::size_t Keyed::serve_submissions(int64_t now_us) {
  Impl& k = *impl_;
  std::size_t taken = 0;
  k.sending.drain_room();
  std::array<epoll_event, 64> events;
  bool accepted_last = false;
  while (taken < kRequestsPerWake) {
    const int ready = epoll_wait(k.epoll_fd, events.data(), static_cast<int>(events.size()), 0);
    if (ready <= 0) break;
    // One batch of each ready connection in turn, so that none holds up the others.
    std::size_t round = 0;
    bool accepted = false;
    for (int e = 0; e < ready; ++e) {
      if (events[e].data.u64 == 0) {
        k.accept_connections(now_us);
        accepted = true;
        continue;
      }
      const std::size_t place = events[e].data.u64 - 1;
      const int fd = k.connections[place];
      if (fd < 0) continue;
      // Until the sending thread has room the requests wait in their
      // connections, and a full connection makes its writer wait.
      SendThread::Batch* batch = k.sending.next();
      if (!batch) return taken + round;
      const std::size_t n = plat::mailslot_submit_receive_batch(fd, k.requests);
      if (n == 0 && (events[e].events & (EPOLLHUP | EPOLLERR)) != 0) k.close_connection(place);
      round += n;
      for (std::size_t r = 0; r < n; ++r) {
        plat::MailslotRequest& request = k.requests[r];
        const plat::MailslotSubmitter& who = request.who;
        if (request.length == 0) {
          // The writer closed its end.
          k.close_connection(place);
          break;
        }
        if (who.uid != k.last_uid) {
          // For the record: who hands sends to the service (logged when it changes).
          log_format("local sends from uid %u (pid %d)", who.uid, who.pid);
          k.last_uid = who.uid;
        }
        if (request.length > plat::kMailslotSubmitRequestMax) {
          ++k.refused;
          continue;
        }
        const std::span<std::byte> bytes(request.bytes.data(), request.length);
        switch (static_cast<char>(bytes[0])) {
          case 'I': {
            const std::byte answer{'I'};
            plat::mailslot_submit_reply(fd, {&answer, 1});
            break;
          }
          case 'P': {
            if (bytes.size() < 3) break;
            uint16_t port;
            std::memcpy(&port, bytes.data() + 1, 2);
            std::size_t free_place = kProbersMax;
            for (std::size_t i = 0; i < kProbersMax; ++i)
              if (k.prober_until[i] == 0 || now_us > k.prober_until[i]) free_place = i;
            if (free_place == kProbersMax) break;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kProberSendBuffer, sizeof kProberSendBuffer);
            k.probers[free_place] = fd;
            k.prober_until[free_place] = now_us + kProberUs;
            // Behind the asker's earlier sends, as every local send.
            const std::byte probe{'?'};
            const std::size_t length =
                encode_keyed(k.keys.keys[0], k.sender, k.next_counter(), kBroadcastDestination, {}, {&probe, 1},
                             batch->datagrams[r]);
            k.add_broadcast({batch->datagrams[r].data(), length}, port, *batch);
            break;
          }
          case 'M': k.queue_message(bytes, batch->datagrams[r], *batch); break;
          default: ++k.refused;
        }
      }
      k.sending.publish();
    }
    taken += round;
    // New connections may hold requests already (a stopping service takes
    // those of senders that connected while it was held up): one round more
    // for them, but not for ever under a flood of empty connections.
    if (round == 0 && (!accepted || accepted_last)) break;
    accepted_last = round == 0;
  }
  return taken;
}

void Keyed::serve_remaining_submissions(int64_t budget_us) {
  Impl& k = *impl_;
  const uint64_t submitted_before = k.submitted;
  const int64_t end = plat::monotonic_us() + budget_us;
  for (int64_t now = plat::monotonic_us(); now < end; now = plat::monotonic_us()) {
    if (!k.sending.next()) {
      // The ring is full: the sending thread makes room.
      pollfd room{k.sending.room_descriptor(), POLLIN, 0};
      poll(&room, 1, static_cast<int>(std::max<int64_t>(1, (end - now) / 1000)));
      k.sending.drain_room();
      continue;
    }
    if (serve_submissions(now) == 0 && k.sending.next()) break;
  }
  const uint64_t left = k.sending.finish(end);
  log_format("keyed: stopping: %llu local sends taken after the signal to stop, %llu left unsent",
             static_cast<unsigned long long>(k.submitted - submitted_before), static_cast<unsigned long long>(left));
}

int64_t Keyed::flush(int64_t now_us) {
  Impl& k = *impl_;
  int64_t due = -1;
  for (std::size_t i = 0; i < k.drops.size(); ++i) {
    if (k.interval_end[i] == 0) continue;
    if (now_us >= k.interval_end[i]) {
      if (k.unlogged[i] > 0)
        log_format("dropped %llu more %s datagrams in the last 10 s", static_cast<unsigned long long>(k.unlogged[i]),
                   kDropWhat[i]);
      k.unlogged[i] = 0;
      k.interval_end[i] = 0;
      continue;
    }
    if (due < 0 || k.interval_end[i] < due) due = k.interval_end[i];
  }
  return due;
}

void Keyed::log_totals() {
  const Impl& k = *impl_;
  auto d = [&](Drop r) { return static_cast<unsigned long long>(k.drops[static_cast<std::size_t>(r)]); };
  log_format("keyed: %llu verified, %llu unverified, %llu local sends tagged, %llu refused; dropped %llu untagged, "
             "%llu malformed, %llu for an unknown key, %llu for a bad tag, %llu replayed, %llu stale",
             static_cast<unsigned long long>(k.verified), static_cast<unsigned long long>(k.unverified),
             static_cast<unsigned long long>(k.submitted), static_cast<unsigned long long>(k.refused),
             d(Drop::untagged), d(Drop::malformed), d(Drop::unknown_key), d(Drop::bad_tag), d(Drop::replayed),
             d(Drop::stale));
  if (k.sending.failures() > 0)
    log_format("keyed: %llu local sends could not be sent", static_cast<unsigned long long>(k.sending.failures()));
}

uint64_t Keyed::dropped(Drop reason) const { return impl_->drops[static_cast<std::size_t>(reason)]; }

}  // namespace mailslotd
