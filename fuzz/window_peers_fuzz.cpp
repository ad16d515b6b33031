// SPDX-License-Identifier: MIT
// A window's wire format and queue against raw peers: each input is a script
// of connections to a real window that send well-formed records (sent and
// posted), malformed ones, nothing, or several; that hang up or shut down;
// mixed with the owner taking, answering and posting (from a thread of its
// own that lives for the whole run, so that its kept connection is made once,
// before any input counts descriptors). What the
// owner takes must be a well-formed record that some connection wrote before
// anything malformed on it (a post may merge with an identical one still
// waiting, a send never); each answer reaches its own sender; a sender whose
// message is taken and not answered reads the answer 0 or the end of its
// connection; once every peer has gone the window is empty, its descriptor
// quiet, and none of their descriptors is kept.
#include <array>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "fuzz_support.h"
#include "platform.h"

namespace {

constexpr const char* kTarget = "window_peers_fuzz";
constexpr std::size_t kPeersMax = 48;  // more than the window puts aside
constexpr uint32_t kKindSend = 0x3153584b;  // "KXS1"
constexpr uint32_t kKindPost = 0x3150584b;  // "KXP1"
constexpr uint32_t kKindRepeat = 0x3152584b;  // "KXR1"

struct Record {
  uint32_t kind;
  uint32_t message;
  uint32_t wparam;
  int32_t lparam;
};
static_assert(sizeof(Record) == 16);

plat::WindowHandle g_window = 0;
std::array<char, 64> g_address{};

struct Peer {
  int fd = -1;
  bool broken = false;  // it wrote something malformed: nothing after counts
  int empties = 0;      // empty records written in a row (two end the connection)
  bool reading = true;  // it has not shut its reading side
};

using PostKey = std::tuple<uint32_t, uint32_t, int32_t>;

struct Expected {
  std::map<uint32_t, int> sends;     // wparam (unique per send) -> peer index
  std::map<PostKey, int> posts;      // posts not yet taken, by their fields
  uint32_t next_send = 0x80000000u;  // wparams of sends; posts stay below
  int answered_peer = -1;            // taken send awaiting the owner's answer
};

void ExpectAnswer(Peer& peer, bool answered, int32_t answer) {
  // A peer that wrote something malformed may have had its connection ended
  // before the answer; that is its own doing.
  if (peer.fd < 0 || !peer.reading || peer.broken) return;
  int32_t got = 0;
  ssize_t n;
  do {
    n = ::recv(peer.fd, &got, sizeof got, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (answered) {
    if (n != sizeof got || got != answer) kxfuzz::fail(kTarget, "an answer did not reach its sender");
  } else if (n != 0 && (n != sizeof got || got != 0)) {
    kxfuzz::fail(kTarget, "a sender whose message was dropped unanswered got neither 0 nor the end");
  }
}

// Takes one message; false when none waits.
bool Take(Expected& expected, std::array<Peer, kPeersMax>& peers, kxfuzz::Input& input) {
  const int unanswered = expected.answered_peer;
  plat::WindowMessage m{};
  const bool taken = plat::window_take(g_window, &m);
  // Taking again gives up on an answer not given.
  if (unanswered >= 0) {
    ExpectAnswer(peers[unanswered], false, 0);
    expected.answered_peer = -1;
  }
  if (!taken) return false;
  if (m.sent) {
    auto sent = expected.sends.find(m.wparam);
    if (sent == expected.sends.end()) kxfuzz::fail(kTarget, "a sent message was taken that nobody sent, or twice");
    const int peer = sent->second;
    expected.sends.erase(sent);
    const uint8_t how = input.byte();
    if (how < 200) {
      const auto answer = static_cast<int32_t>(input.u32());
      plat::window_reply(g_window, m, answer);
      ExpectAnswer(peers[peer], true, answer);
    } else {
      expected.answered_peer = peer;
    }
    return true;
  }
  auto post = expected.posts.find({m.message, m.wparam, m.lparam});
  if (post == expected.posts.end()) kxfuzz::fail(kTarget, "a posted message was taken that nobody posted");
  // Every post is queued, identical ones too: only a repeat merges with a
  // waiting copy, and the peers here make none.
  if (--post->second == 0) expected.posts.erase(post);
  return true;
}

}  // namespace

// Posts by the owner, made on a thread that never ends: a post keeps its
// connection to the window per thread, and a new thread per post would cost
// a thread and a connection each time.
class Poster {
 public:
  Poster() : thread_([this] { Run(); }) { thread_.detach(); }
  bool Post(uint32_t message, uint32_t wparam, int32_t lparam) {
    std::unique_lock lock(mutex_);
    request_ = {0, message, wparam, lparam};
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
    return result_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      const Record r = request_;
      lock.unlock();
      const bool posted = plat::window_post(g_window, r.message, r.wparam, r.lparam);
      lock.lock();
      result_ = posted;
      pending_ = false;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  Record request_{};
  bool pending_ = false;
  bool result_ = false;
  std::thread thread_;
};
Poster* g_poster = nullptr;  // never destroyed: its thread runs to the end
// Descriptors held once the poster's connection to the window exists: its
// end and the window's end of it may be dropped and made again, nothing
// more. Only growth beyond that is a descriptor kept for a peer.
int g_descriptors = 0;
constexpr int kKeptDescriptors = 2;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_window = plat::window_create("kx window_peers_fuzz");
  if (g_window == 0) kxfuzz::fail(kTarget, "cannot create the window");
  std::snprintf(g_address.data(), g_address.size(), "kx-win/%08x", static_cast<unsigned>(g_window));
  const int probe = kxfuzz::connect_abstract(g_address.data());
  if (probe < 0) kxfuzz::fail(kTarget, "the window is not at the abstract name the harness expects");
  close(probe);
  g_poster = new Poster;
  if (!g_poster->Post(0x204, 0, 0)) kxfuzz::fail(kTarget, "cannot post to the window");
  plat::WindowMessage m;
  bool warmed = false;
  for (int i = 0; i < 100 && !warmed; ++i) {
    pollfd watched{plat::window_descriptor(g_window), POLLIN, 0};
    ::poll(&watched, 1, 10);
    while (plat::window_take(g_window, &m)) warmed = true;
  }
  if (!warmed) kxfuzz::fail(kTarget, "the window's own post never came");
  g_descriptors = kxfuzz::open_descriptors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::Input input(data, size);
  std::array<Peer, kPeersMax> peers;
  std::size_t peer_count = 0;
  Expected expected;

  for (int step = 0; step < 256 && !input.empty(); ++step) {
    const uint8_t op = input.byte();
    const int index = peer_count == 0 ? -1 : static_cast<int>(input.byte() % peer_count);
    Peer* peer = index < 0 || peers[index].fd < 0 ? nullptr : &peers[index];
    switch (op % 8) {
      case 0:
        if (peer_count < kPeersMax) {
          const int fd = kxfuzz::connect_abstract(g_address.data());
          if (fd >= 0) peers[peer_count++] = Peer{fd, false, 0, true};
        }
        break;
      case 1: {  // a well-formed record
        if (!peer) break;
        const bool send = input.byte() & 1;
        Record r{send ? kKindSend : kKindPost, input.byte() % 4u + 0x204u, 0, static_cast<int32_t>(input.byte() % 4)};
        r.wparam = send ? expected.next_send++ : input.byte() % 4u;
        const ssize_t sent = ::send(peer->fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == sizeof r && !peer->broken) {
          peer->empties = 0;
          if (send) {
            expected.sends[r.wparam] = index;
          } else {
            ++expected.posts[{r.message, r.wparam, r.lparam}];
          }
        }
        break;
      }
      case 2: {  // any bytes: short, long, a wrong kind, or nothing
        if (!peer) break;
        const auto bytes = input.take(input.byte() % 40);
        Record r{};
        std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
        // A well-formed send or repeat among them would need bookkeeping of
        // its own (a send's answer, a repeat's merging): it becomes a wrong kind.
        if (bytes.size() == sizeof r && (r.kind == kKindSend || r.kind == kKindRepeat)) {
          r.kind = kKindPost ^ 0xFF000000u;
        }
        if (bytes.size() == sizeof r && r.kind == kKindPost) r.wparam |= 0x40000000u;
        std::array<std::byte, 40> out{};
        std::memcpy(out.data(), bytes.data(), bytes.size());
        if (bytes.size() >= sizeof r) std::memcpy(out.data(), &r, sizeof r);
        const ssize_t sent = ::send(peer->fd, out.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 || peer->broken) break;
        if (sent == sizeof r && r.kind == kKindPost) {
          ++expected.posts[{r.message, r.wparam, r.lparam}];
          peer->empties = 0;
        } else if (sent == 0) {
          peer->broken = ++peer->empties == 2;
        } else {
          peer->broken = true;
        }
        break;
      }
      case 3:
        if (peer) {
          ::close(peer->fd);
          peer->fd = -1;
        }
        break;
      case 4:
        if (peer) {
          const bool reading_side = input.byte() & 1;
          ::shutdown(peer->fd, reading_side ? SHUT_RD : SHUT_WR);
          if (reading_side) peer->reading = false;
        }
        break;
      case 5:
      case 6:
        Take(expected, peers, input);
        break;
      case 7: {  // the owner posts to its own window
        const uint32_t message = input.byte() % 4u + 0x204u;
        const uint32_t wparam = input.byte() % 4u;
        const auto lparam = static_cast<int32_t>(input.byte() % 4);
        if (g_poster->Post(message, wparam, lparam)) ++expected.posts[{message, wparam, lparam}];
        break;
      }
    }
  }

  // With every peer still there, each send that went out whole must come.
  int takes = 0;
  while (Take(expected, peers, input)) {
    if (++takes > 10000) kxfuzz::fail(kTarget, "the window never empties");
  }
  for (const auto& [wparam, index] : expected.sends) {
    (void)wparam;
    if (peers[index].fd >= 0) kxfuzz::fail(kTarget, "a sent message of a connected sender never came");
  }
  for (std::size_t i = 0; i < peer_count; ++i) {
    if (peers[i].fd >= 0) ::close(peers[i].fd);
  }
  while (Take(expected, peers, input)) {
    if (++takes > 10000) kxfuzz::fail(kTarget, "the window never empties");
  }
  // A take may leave work for the next (ends of connections seen late), but
  // an owner that takes whenever the descriptor is readable must come to
  // rest: a descriptor that stays readable with nothing to take would keep
  // its event loop spinning.
  pollfd watched{plat::window_descriptor(g_window), POLLIN, 0};
  int idle_takes = 0;
  while (::poll(&watched, 1, 0) != 0) {
    if (Take(expected, peers, input)) kxfuzz::fail(kTarget, "a message came after every peer had gone and all was taken");
    if (++idle_takes > 64) kxfuzz::fail(kTarget, "the window's descriptor stays readable with nothing waiting");
  }
  if (kxfuzz::open_descriptors() > g_descriptors + kKeptDescriptors) {
    kxfuzz::fail(kTarget, "the window kept a descriptor of a peer");
  }
  return 0;
}
