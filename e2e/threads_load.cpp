// SPDX-License-Identifier: MIT
// Sends from many threads at once, received by real relays and windows.
//
//   kx_threads_load send REMOTE_ADDRESS STATE_FILE
//   kx_threads_load receive STATE_FILE
//
// "send": 8 threads send 2000 messages each, alternately to channels 31-34
// of this machine (host NULL) and to channels 31-34 of REMOTE_ADDRESS, while
// the main thread receives the local ones and opens and closes channel 35
// again and again. "receive" (on the other machine) receives the remote
// ones. Every body names its sender thread, its number and its channel, and
// carries a pattern of its own length; a receiver checks that each arrives
// once, whole, on the channel it was sent to. STATE_FILE, shared by both
// processes, carries how many remote messages have arrived, so that the
// senders stay within what the other machine's service can buffer.
// Exit 0 when every message arrived so; the counts go to standard output.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kxcall.h"
#include "kxwin.h"
#include "platform.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 2000;
constexpr int32_t kFirstChannel = 31;
constexpr int kChannels = 4;
constexpr int32_t kFifthChannel = 35;
constexpr int kRemoteExpected = kThreads * kPerThread / 2;
constexpr int kLocalExpected = kThreads * kPerThread - kRemoteExpected;
// Messages in flight at most: the relay inboxes hold thousands, the other
// machine's service socket a few hundred datagrams.
constexpr int64_t kLocalAhead = 2000;
constexpr int64_t kRemoteAhead = 100;
constexpr int64_t kDeadlineUs = 240'000'000;

struct Shared {
  std::atomic<int64_t> remote_received;
  std::atomic<int32_t> receiver_ready;
  std::atomic<int32_t> senders_done;
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

Shared* MapShared(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return nullptr;
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

// Message i of thread t: its channel, whether it goes to the other machine,
// its length (at most 320, the largest body to another machine) and bytes.
int32_t ChannelOf(int t, int i) { return kFirstChannel + (t + i / 2) % kChannels; }
bool IsRemote(int i) { return i % 2 == 1; }
int LengthOf(int t, int i) { return 24 + (t * 7 + i * 13) % 290; }
char PatternByte(int t, int i, int k) { return static_cast<char>('a' + (t * 31 + i * 17 + k) % 26); }

int Compose(int t, int i, std::array<char, KX_BODY_MAX_REMOTE>& body) {
  const int length = LengthOf(t, i);
  for (int k = 0; k < length; ++k) body[k] = PatternByte(t, i, k);
  std::array<char, 24> head{};
  const int n = std::snprintf(head.data(), head.size(), "T%d I%04d C%03d ", t, i, ChannelOf(t, i));
  std::memcpy(body.data(), head.data(), static_cast<std::size_t>(n));
  return length;
}

struct Tally {
  std::vector<uint8_t> seen = std::vector<uint8_t>(kThreads * kPerThread, 0);
  int received = 0, distinct = 0, duplicates = 0, wrong_channel = 0, broken = 0;

  // Checks one received body against the message its head names.
  void Check(int32_t channel, const char* body, int32_t length) {
    ++received;
    int t = -1, i = -1, c = -1;
    if (std::sscanf(body, "T%d I%d C%d ", &t, &i, &c) != 3 || t < 0 || t >= kThreads || i < 0 ||
        i >= kPerThread) {
      ++broken;
      return;
    }
    std::array<char, KX_BODY_MAX_REMOTE> want{};
    if (length != Compose(t, i, want) || std::memcmp(want.data(), body, static_cast<std::size_t>(length)) != 0) {
      ++broken;
      return;
    }
    if (c != channel) ++wrong_channel;
    uint8_t& mark = seen[static_cast<std::size_t>(t * kPerThread + i)];
    if (mark++ == 0) {
      ++distinct;
    } else {
      ++duplicates;
    }
  }

  bool Perfect(int expected) const {
    return received == expected && distinct == expected && duplicates == 0 && wrong_channel == 0 &&
           broken == 0;
  }
  void Print(const char* who, int expected) const {
    std::printf("%s: expected %d received %d distinct %d duplicates %d wrong-channel %d broken %d\n",
                who, expected, received, distinct, duplicates, wrong_channel, broken);
  }
};

// The receiving side of one process: a window, channels 31-34, and in the
// sending process the fifth channel that opens and closes meanwhile.
class Receiver {
 public:
  bool Open() {
    window_ = KXWinCreate("kx-threads-load");
    if (window_ == 0) return false;
    for (int c = 0; c < kChannels; ++c) {
      if (KXInit(kFirstChannel + c, window_, 1) != 0) {
        std::fprintf(stderr, "kx_threads_load: channel %d does not open\n", kFirstChannel + c);
        return false;
      }
    }
    return true;
  }

  // Takes what the relays announce; false when nothing came within wait_ms.
  bool Pump(int wait_ms) {
    const std::array<int, 1> fds = {KXWinDescriptor(window_)};
    std::array<bool, 1> ready{};
    if (plat::wait_readable(fds, ready, wait_ms) <= 0) return false;
    int32_t x = 0, y = 0;
    while (KXWinTakeNotification(window_, &x, &y) == 1) {
      const int32_t channel = KXConvID(x, y);
      if (channel >= kFirstChannel && channel < kFirstChannel + kChannels) {
        ReceiveOne(channel);
      } else if (channel == kFifthChannel) {
        std::array<char, 400> body{};
        KXRecvData(channel, body.data(), body.size(), " ");
      }
    }
    return true;
  }

  // A notification may find its message taken already by an earlier read;
  // a read without one (after a quiet spell) finds what is left.
  void Sweep() {
    for (int c = 0; c < kChannels; ++c) {
      while (ReceiveOne(kFirstChannel + c) > 0) {
      }
    }
  }

  // Opens channel 35 when it is closed, closes it when it is open.
  void ToggleFifth() {
    if (!fifth_open_) {
      fifth_open_ = KXInit(kFifthChannel, window_, 1) == 0;
      opens_ += fifth_open_;
    } else if (KXEnd(kFifthChannel) == 0) {
      fifth_open_ = false;
      ++closes_;
    }
  }

  void Close() {
    KXEndAll();
    if (window_ != 0) KXWinDestroy(window_);
  }

  Tally tally;
  int opens_ = 0, closes_ = 0;

 private:
  int32_t ReceiveOne(int32_t channel) {
    std::array<char, 400> body{};
    std::array<char, KX_RECVINFO_SIZE> info{};
    const int32_t n = KXRecvDataInfo(channel, body.data(), static_cast<int32_t>(body.size()), "\0", info.data());
    if (n > 0) tally.Check(channel, body.data(), n);
    return n;
  }

  int32_t window_ = 0;
  bool fifth_open_ = false;
};

int Receive(Shared* shared) {
  Receiver receiver;
  if (!receiver.Open()) return 1;
  shared->receiver_ready = 1;
  const int64_t deadline = plat::monotonic_us() + kDeadlineUs;
  int64_t last_arrival = plat::monotonic_us();
  int received = 0;
  while (receiver.tally.received < kRemoteExpected && plat::monotonic_us() < deadline) {
    if (!receiver.Pump(200)) receiver.Sweep();
    if (receiver.tally.received != received) {
      received = receiver.tally.received;
      shared->remote_received.store(received);
      last_arrival = plat::monotonic_us();
    } else if (shared->senders_done.load() && plat::monotonic_us() - last_arrival > 3'000'000) {
      break;  // the senders are done and nothing more comes
    }
  }
  receiver.Close();
  receiver.tally.Print("remote", kRemoteExpected);
  return receiver.tally.Perfect(kRemoteExpected) ? 0 : 1;
}

int Send(const char* remote, Shared* shared) {
  const int64_t deadline = plat::monotonic_us() + kDeadlineUs;
  while (shared->receiver_ready.load() == 0) {
    if (plat::monotonic_us() > deadline) return 1;
    plat::sleep_ms(10);
  }
  Receiver receiver;
  if (!receiver.Open()) return 1;
  std::atomic<int64_t> local_sent{0}, remote_sent{0}, local_received{0};
  std::atomic<int> failed_sends{0}, running{kThreads};
  std::array<std::atomic<bool>, kThreads> ended{};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::array<char, KX_BODY_MAX_REMOTE> body{};
      for (int i = 0; i < kPerThread; ++i) {
        const bool far = IsRemote(i);
        // Stay within what the receivers can hold; they are what this waits for.
        while ((far ? remote_sent.load() - shared->remote_received.load()
                    : local_sent.load() - local_received.load()) > (far ? kRemoteAhead : kLocalAhead)) {
          if (plat::monotonic_us() > deadline) break;
          plat::sleep_ms(1);
        }
        (far ? remote_sent : local_sent).fetch_add(1);
        const int length = Compose(t, i, body);
        if (KXSendData(far ? remote : nullptr, ChannelOf(t, i), body.data(), length) != 0) ++failed_sends;
      }
      ended[static_cast<std::size_t>(t)] = true;
      --running;
    });
  }
  // The fifth channel opens or closes each time another tenth of the local
  // messages has arrived, so as often whatever the pace: most of the
  // messages are still on their way then.
  int toggled_at = 0;
  while ((running.load() > 0 || receiver.tally.received < kLocalExpected) && plat::monotonic_us() < deadline) {
    if (!receiver.Pump(200)) {
      receiver.Sweep();
      if (running.load() == 0 && !receiver.Pump(2000)) break;  // nothing more comes
    }
    local_received.store(receiver.tally.received);
    if (receiver.tally.received >= (toggled_at + 1) * (kLocalExpected / 10) && toggled_at < 9) {
      ++toggled_at;
      // A fork (the relay's start) with threads that have ended but are
      // not joined yet counts them as leaked in the child under the thread
      // sanitizer: those are joined first.
      for (std::size_t t = 0; t < senders.size(); ++t)
        if (ended[t].load() && senders[t].joinable()) senders[t].join();
      receiver.ToggleFifth();
    }
  }
  for (std::thread& s : senders)
    if (s.joinable()) s.join();
  shared->senders_done = 1;
  receiver.Close();
  receiver.tally.Print("local", kLocalExpected);
  std::printf("failed sends %d, fifth channel opened %d and closed %d times\n", failed_sends.load(),
              receiver.opens_, receiver.closes_);
  const bool toggled = receiver.opens_ >= 2 && receiver.closes_ >= 2;
  return receiver.tally.Perfect(kLocalExpected) && failed_sends.load() == 0 && toggled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "send" && argc == 4) {
    Shared* shared = MapShared(argv[3]);
    return shared == nullptr ? 2 : Send(argv[2], shared);
  }
  if (role == "receive" && argc == 3) {
    Shared* shared = MapShared(argv[2]);
    return shared == nullptr ? 2 : Receive(shared);
  }
  std::fprintf(stderr, "usage: kx_threads_load send REMOTE_ADDRESS STATE_FILE | receive STATE_FILE\n");
  return 2;
}
