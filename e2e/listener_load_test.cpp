// SPDX-License-Identifier: MIT
// Nothing lost under load, checked from outside: `kxcall listen` processes
// receive, sending processes write through the library, real relays forward,
// and the machine's processors are kept busy meanwhile. Every message whose
// send returned 0 must be printed exactly once and in its sender's order;
// every listener must end by itself on SIGTERM and end its relay.
//
// The sizes here run in seconds. KX_SOAK=1 in the environment selects the
// long versions (scripts/soak.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "endpoint_names.h"
#include "foreign_sockets.h"
#include "kxcall.h"
#include "machine_load.h"
#include "mailslot.h"
#include "platform.h"
#include "relay_processes.h"
#include "testsupport.h"

namespace {

using kxtest::Child;

bool Soak() {
  const char* value = std::getenv("KX_SOAK");
  return value != nullptr && std::string_view(value) == "1";
}

// Letters that depend on sender and number, so that a cut or mixed-up body
// shows; up to 299 of them.
std::string Body(int sender, int seq) {
  const std::size_t length = static_cast<std::size_t>(sender * 131 + seq * 977) % 300;
  std::string body = std::to_string(sender) + ":" + std::to_string(seq) + ":";
  for (std::size_t j = 0; j < length; ++j) body += static_cast<char>('a' + (sender + seq + j) % 26);
  return body;
}

// Sender and number of a body that is exactly Body(sender, seq).
std::optional<std::pair<int, int>> Parse(std::string_view body) {
  int sender = -1, seq = -1;
  const char* end = body.data() + body.size();
  auto [after_sender, e1] = std::from_chars(body.data(), end, sender);
  if (e1 != std::errc() || after_sender == end || *after_sender != ':') return std::nullopt;
  auto [after_seq, e2] = std::from_chars(after_sender + 1, end, seq);
  if (e2 != std::errc() || after_seq == end || *after_seq != ':') return std::nullopt;
  if (sender < 0 || seq < 0 || body != Body(sender, seq)) return std::nullopt;
  return std::pair{sender, seq};
}

// A `kxcall listen` process and its relay.
struct Listener {
  int channel;
  Child child;
  pid_t relay = -1;
  // Numbers printed, per sender of this channel.
  std::vector<std::vector<int>> delivered;
  int strays = 0;
};

Listener StartListener(int channel, int interval_ms, int senders) {
  Listener l{channel,
             Child::spawn({kxtest::bin_dir() + "/kxcall", "listen", "--interval",
                           std::to_string(interval_ms), std::to_string(channel)}),
             -1, {}, 0};
  l.relay = kxtest::WaitForRelay(channel, 10000);
  l.delivered.resize(static_cast<std::size_t>(senders));
  return l;
}

// Takes the lines a listener has printed: "TIME IP HOST SIZE BODY".
int Drain(Listener& l) {
  int taken = 0;
  while (auto line = l.child.read_line(0)) {
    ++taken;
    const std::size_t space = line->rfind(' ');
    const auto parsed = Parse(space == std::string::npos ? *line : line->substr(space + 1));
    if (!parsed || parsed->first >= static_cast<int>(l.delivered.size())) {
      ++l.strays;
      continue;
    }
    l.delivered[static_cast<std::size_t>(parsed->first)].push_back(parsed->second);
  }
  return taken;
}

// A sending process: count messages to channel, one line per failed send.
// It starts sending once it has read a byte from gate.
Child StartSender(int channel, int sender, int count, int gate) {
  return Child::fork_function([=] {
    char go = 0;
    if (read(gate, &go, 1) != 1) return 1;
    for (int seq = 0; seq < count; ++seq) {
      const std::string body = Body(sender, seq);
      if (KXSendData(nullptr, channel, body.data(), static_cast<int32_t>(body.size())) != 0) {
        kxtest::say("failed " + std::to_string(seq));
      }
    }
    kxtest::say("done");
    return 0;
  });
}

struct Sender {
  int channel_index;
  int sender;  // within its channel
  Child child;
  std::vector<int> failed;
  bool done = false;
};

void ReadSender(Sender& s) {
  while (auto line = s.child.read_line(0)) {
    if (*line == "done") s.done = true;
    if (line->starts_with("failed ")) s.failed.push_back(std::stoi(line->substr(7)));
  }
}

// Ends a listener as a user does and expects it, and its relay, to end alone.
void ExpectEndsOnSigterm(Listener& l) {
  l.child.signal(SIGTERM);
  const int64_t start = plat::monotonic_us();
  while (plat::monotonic_us() - start < 5'000'000 && l.child.read_line(50)) {
  }
  EXPECT_EQ(l.child.wait_exit(kxtest::patient_ms(5000)), 0) << "listener of channel " << l.channel << " had to be killed";
  EXPECT_EQ(kxtest::wait_pid_exit(l.relay, kxtest::patient_ms(5000)), 0) << "relay of channel " << l.channel << " left";
}

struct LoadCase {
  const char* name;
  int first_channel;
  int channels;
  int senders_per_channel;
  int messages_per_sender;  // in CI
  int soak_messages_per_sender;
  int interval_ms;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class ListenerLoad : public testing::TestWithParam<LoadCase> {
 protected:
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;
};

TEST_P(ListenerLoad, EveryAcceptedMessageIsPrintedOnceInOrderAndNothingIsLeft) {
  const LoadCase c = GetParam();
  const int per_sender = Soak() ? c.soak_messages_per_sender : c.messages_per_sender;

  std::vector<Listener> listeners;
  for (int k = 0; k < c.channels; ++k) {
    listeners.push_back(StartListener(c.first_channel + k, c.interval_ms, c.senders_per_channel));
    ASSERT_GT(listeners.back().relay, 0) << "channel " << c.first_channel + k;
  }
  // The senders are forked while this process has one thread: a child of a
  // process with other threads running may find a lock held for ever (the
  // sanitizers' runtimes are not all safe there). They wait at a gate.
  std::array<int, 2> gate{};
  ASSERT_EQ(pipe2(gate.data(), O_CLOEXEC), 0);
  std::vector<Sender> senders;
  for (int k = 0; k < c.channels; ++k) {
    for (int s = 0; s < c.senders_per_channel; ++s) {
      senders.push_back({k, s, StartSender(c.first_channel + k, s, per_sender, gate[0]), {}, false});
    }
  }
  // Every processor busy, for as long as the messages travel.
  std::optional<kxtest::CpuHog> hog;
  hog.emplace(std::max(1u, std::thread::hardware_concurrency()));
  const int64_t start = plat::monotonic_us();
  for (std::size_t i = 0; i < senders.size(); ++i) ASSERT_EQ(write(gate[1], "g", 1), 1);
  close(gate[0]);
  close(gate[1]);

  const int expected_total = c.channels * c.senders_per_channel * per_sender;
  int printed = 0;
  int64_t last_progress = plat::monotonic_us();
  for (;;) {
    int failed = 0;
    bool all_done = true;
    for (Sender& s : senders) {
      ReadSender(s);
      failed += static_cast<int>(s.failed.size());
      all_done = all_done && s.done;
    }
    int taken = 0;
    for (Listener& l : listeners) taken += Drain(l);
    printed += taken;
    if (taken > 0) last_progress = plat::monotonic_us();
    if (all_done && printed + failed >= expected_total) break;
    if (plat::monotonic_us() - last_progress > 15'000'000) break;  // stuck: reported below
    if (taken == 0) plat::sleep_ms(2);
  }
  const double seconds = static_cast<double>(plat::monotonic_us() - start) / 1e6;
  hog.reset();
  int failed = 0;
  for (const Sender& s : senders) failed += static_cast<int>(s.failed.size());
  std::printf("%s: %d of %d printed, %d sends refused, %.2f s\n", c.name, printed, expected_total,
              failed, seconds);

  // A late repeat of a notification must find nothing more to print.
  plat::sleep_ms(std::max(100, 20 * c.interval_ms));
  for (Listener& l : listeners) Drain(l);
  for (Listener& l : listeners) ExpectEndsOnSigterm(l);
  for (Listener& l : listeners) EXPECT_TRUE(kxtest::WaitForRelayGone(l.channel, 0));

  for (const Sender& s : senders) {
    const Listener& l = listeners[static_cast<std::size_t>(s.channel_index)];
    SCOPED_TRACE(testing::Message() << "channel " << l.channel << ", sender " << s.sender);
    EXPECT_TRUE(s.done);
    std::vector<int> expected;
    for (int seq = 0; seq < per_sender; ++seq) {
      if (std::find(s.failed.begin(), s.failed.end(), seq) == s.failed.end()) expected.push_back(seq);
    }
    EXPECT_EQ(l.delivered[static_cast<std::size_t>(s.sender)], expected);
  }
  for (const Listener& l : listeners) EXPECT_EQ(l.strays, 0) << "channel " << l.channel;
}

INSTANTIATE_TEST_SUITE_P(
    Loads, ListenerLoad,
    testing::Values(LoadCase{"OneChannel16SendersAt1ms", 148, 1, 16, 40, 1000, 1},
                    LoadCase{"OneChannel16SendersAt10ms", 149, 1, 16, 10, 1000, 10},
                    LoadCase{"FiftyChannelsAt5ms", 150, 50, 1, 20, 200, 5}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

class ListenerHeldUp : public testing::Test {
 protected:
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;
};

// Another process tries to fill a listener's library inbox with connections
// that never send, so that its queue would be full while the listener has
// nothing to read. The library inbox takes no connection at all: messages
// sent meanwhile pass as always, and none is lost.
TEST_F(ListenerHeldUp, LibraryInboxThatAnotherProcessTriesToHoldLosesNothing) {
  constexpr int kChannel = 146;
  Listener l = StartListener(kChannel, 10, 1);
  ASSERT_GT(l.relay, 0);
  Child holder = Child::fork_function([name = std::string(kx::LibraryInboxName(kChannel).view())] {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 70000);
    setrlimit(RLIMIT_NOFILE, &files);
    socklen_t length = 0;
    const sockaddr_un address = kxtest::InboxAddress(name, &length);
    int held = 0;
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        break;
      }
      ++held;
    }
    kxtest::say((errno == EAGAIN ? "full " : "refused ") + std::to_string(held));
    ::pause();  // ends, closing every connection, when the test lets it go
    return 0;
  });
  const auto report = holder.read_line(kxtest::patient_ms(10000));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(*report, "refused 0") << "another process reached the library inbox";

  for (int seq = 0; seq < 5; ++seq) {
    const std::string body = Body(0, seq);
    ASSERT_EQ(KXSendData(nullptr, kChannel, body.data(), static_cast<int32_t>(body.size())), 0);
  }
  // Longer than the relay's retries for a missing inbox: whatever comes
  // through meanwhile is counted.
  for (int waited = 0; waited < 2500; waited += 10) {
    if (Drain(l) == 0) plat::sleep_ms(10);
  }
  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait_exit(kxtest::patient_ms(5000)).has_value());

  const int64_t start = plat::monotonic_us();
  while (l.delivered[0].size() < 5 && plat::monotonic_us() - start < 10'000'000) {
    if (Drain(l) == 0) plat::sleep_ms(10);
  }
  EXPECT_EQ(l.delivered[0], (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(l.strays, 0);
  ExpectEndsOnSigterm(l);
}

// Ten thousand messages flooded into a relay inbox at once, each written in
// one attempt: whatever the inbox accepted is printed, once, in order.
TEST_F(ListenerHeldUp, FloodIntoARelayInboxDeliversEveryAcceptedMessage) {
  constexpr int kChannel = 147;
  constexpr int kFlooders = 4;
  constexpr int per_flooder = 2500;
  Listener l = StartListener(kChannel, 1, kFlooders);
  ASSERT_GT(l.relay, 0);
  const std::string inbox(kx::RelayInboxName(kChannel).view());
  std::vector<Child> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    flooders.push_back(Child::fork_function([f, name = inbox] {
      int accepted = 0;
      for (int seq = 0; seq < per_flooder; ++seq) {
        // An envelope of this machine's sender fields left empty, no
        // confirmation asked for, and the body.
        const std::string body = Body(f, seq);
        std::vector<unsigned char> message(76 + body.size(), 0);
        std::memset(message.data() + 68, 0xFF, 4);  // ConfirmChannel -1
        std::memcpy(message.data() + 76, body.data(), body.size());
        const int32_t size = static_cast<int32_t>(message.size());
        if (MailslotTryWriteLocal(name.c_str(), message.data(), size) == size) {
          kxtest::say("accepted " + std::to_string(seq));
          ++accepted;
        }
      }
      kxtest::say("done");
      return 0;
    }));
  }
  std::vector<std::vector<int>> accepted(kFlooders);
  std::vector<bool> done(kFlooders, false);
  int64_t last_progress = plat::monotonic_us();
  auto all_in = [&] {
    for (int f = 0; f < kFlooders; ++f) {
      if (!done[f] || l.delivered[f].size() < accepted[f].size()) return false;
    }
    return true;
  };
  while (!all_in() && plat::monotonic_us() - last_progress < 15'000'000) {
    for (int f = 0; f < kFlooders; ++f) {
      while (auto line = flooders[f].read_line(0)) {
        if (*line == "done") done[f] = true;
        if (line->starts_with("accepted ")) accepted[f].push_back(std::stoi(line->substr(9)));
      }
    }
    if (Drain(l) > 0) {
      last_progress = plat::monotonic_us();
    } else {
      plat::sleep_ms(5);
    }
  }
  std::size_t total = 0;
  for (const auto& a : accepted) total += a.size();
  std::printf("flood: %zu of %d accepted\n", total, kFlooders * per_flooder);
  EXPECT_GT(total, 1000u);
  for (int f = 0; f < kFlooders; ++f) EXPECT_EQ(l.delivered[f], accepted[f]) << "flooder " << f;
  EXPECT_EQ(l.strays, 0);
  ExpectEndsOnSigterm(l);
}

}  // namespace
