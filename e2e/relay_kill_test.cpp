// SPDX-License-Identifier: MIT
// A channel outlives its relay: `kxcall listen` receives a steady stream of
// numbered messages while the test kills the channel's relay with SIGKILL at
// random moments, each time waiting until a replacement relay (another
// process carrying the channel's window title) serves before the next kill.
// Every message whose send returned 0 must be printed once and in its
// sender's order, except at most the one message a relay was moving when it
// died (one per kill); the listener goes on by itself, without opening its
// channel again.
//
// The random moments come from a seeded generator; the seed is printed and
// KX_SEED=N repeats a run. KX_SOAK=1 selects the long versions.
//
// A listener stopped with SIGSTOP stops the library's thread that replaces
// its relay too: a relay killed meanwhile is replaced once the listener goes
// on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kxcall.h"
#include "platform.h"
#include "relay_processes.h"
#include "testsupport.h"

namespace {

using kxtest::Child;

bool Soak() {
  const char* value = std::getenv("KX_SOAK");
  return value != nullptr && std::string_view(value) == "1";
}

uint32_t Seed() {
  if (const char* value = std::getenv("KX_SEED"); value != nullptr && *value != '\0') {
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
  }
  return std::random_device{}();
}

// "sender:seq:" and letters that depend on both, so that a cut or mixed-up
// body shows; up to 199 letters. The last message of a sender is "sender:end".
std::string Body(int sender, int seq) {
  const std::size_t length = static_cast<std::size_t>(sender * 37 + seq * 113) % 200;
  std::string body = std::to_string(sender) + ":" + std::to_string(seq) + ":";
  for (std::size_t j = 0; j < length; ++j) body += static_cast<char>('a' + (sender + seq + j) % 26);
  return body;
}
std::string EndBody(int sender) { return std::to_string(sender) + ":end"; }

// What one line of the listener is.
struct Line {
  enum Kind { kMessage, kEnd, kLog, kStray } kind;
  int sender = -1;
  int seq = -1;
};

// A line of `kxcall listen ... 2>&1`: its own log lines ("kxcall: ...") or
// "TIME IP HOST SIZE BODY".
Line ParseLine(std::string_view line, int senders) {
  if (line.starts_with("kxcall: ")) return {Line::kLog};
  const std::size_t space = line.rfind(' ');
  const std::string_view body = space == std::string_view::npos ? line : line.substr(space + 1);
  int sender = -1, seq = -1;
  const char* end = body.data() + body.size();
  auto [after_sender, e1] = std::from_chars(body.data(), end, sender);
  if (e1 != std::errc() || after_sender == end || *after_sender != ':' || sender < 0 || sender >= senders) {
    return {Line::kStray};
  }
  if (body == EndBody(sender)) return {Line::kEnd, sender};
  auto [after_seq, e2] = std::from_chars(after_sender + 1, end, seq);
  if (e2 != std::errc() || seq < 0 || body != Body(sender, seq)) return {Line::kStray};
  return {Line::kMessage, sender, seq};
}

// A sending process: Body(sender, 0), Body(sender, 1) ... to channel, one
// every period_us on a steady clock (a late send is not made up for by a
// burst), from a byte on gate until stop is closed; then EndBody(sender).
// Says "refused SEQ" for each send that did not return 0, "at SEQ" every 100
// messages, and "sent N end R" at the end (R the end message's result).
// stop_writer is the other end of stop, which the sender must not hold.
Child StartSender(int channel, int sender, int period_us, int gate, int stop, int stop_writer) {
  return Child::fork_function([=] {
    close(stop_writer);
    char go = 0;
    if (read(gate, &go, 1) != 1) return 1;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    int seq = 0;
    for (;; ++seq) {
      pollfd stopped{stop, POLLIN, 0};
      if (poll(&stopped, 1, 0) != 0) break;  // closed: readable at its end
      const std::string body = Body(sender, seq);
      if (KXSendData(nullptr, channel, body.data(), static_cast<int32_t>(body.size())) != 0) {
        kxtest::say("refused " + std::to_string(seq));
      }
      if (seq % 100 == 0) kxtest::say("at " + std::to_string(seq));
      next.tv_nsec += period_us * 1000L;
      while (next.tv_nsec >= 1'000'000'000L) {
        next.tv_nsec -= 1'000'000'000L;
        ++next.tv_sec;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
        next = now;
      } else {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
      }
    }
    const std::string end = EndBody(sender);
    const int32_t result = KXSendData(nullptr, channel, end.data(), static_cast<int32_t>(end.size()));
    kxtest::say("sent " + std::to_string(seq) + " end " + std::to_string(result));
    return 0;
  });
}

struct Sender {
  Child child;
  std::set<int> refused;
  int at = -1;     // the last "at" it said
  int sent = -1;   // numbers 0 .. sent-1 were sent; -1 until it said so
  bool end_accepted = false;
};

void ReadSender(Sender& s, int timeout_ms = 0) {
  while (auto line = s.child.read_line(timeout_ms)) {
    if (line->starts_with("refused ")) s.refused.insert(std::stoi(line->substr(8)));
    if (line->starts_with("at ")) s.at = std::stoi(line->substr(3));
    if (line->starts_with("sent ")) {
      const std::size_t end = line->find(" end ");
      s.sent = std::stoi(line->substr(5, end - 5));
      s.end_accepted = line->substr(end + 5) == "0";
      return;
    }
  }
}

// The listener's output, taken by a thread of its own as it comes, so that
// the listener never waits for the test while the test kills and waits.
class ListenerOutput {
 public:
  ListenerOutput(Child& listener, int senders)
      : listener_(listener), delivered_(static_cast<std::size_t>(senders)),
        ended_(static_cast<std::size_t>(senders), false), senders_(senders),
        thread_([this] { Run(); }) {}
  ~ListenerOutput() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Message lines taken so far.
  std::size_t messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Waits until every sender's end message was printed, or no line came for
  // quiet_ms. True in the first case.
  bool WaitForEnds(int quiet_ms) {
    int64_t seen_lines = -1;
    int64_t quiet_since = plat::monotonic_us();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (std::all_of(ended_.begin(), ended_.end(), [](bool e) { return e; })) return true;
        if (lines_ != seen_lines) {
          seen_lines = lines_;
          quiet_since = plat::monotonic_us();
        }
      }
      if (plat::monotonic_us() - quiet_since > int64_t{quiet_ms} * 1000) return false;
      plat::sleep_ms(5);
    }
  }

  // Once stopped: the numbers printed per sender, in the order printed.
  const std::vector<std::vector<int>>& delivered() const { return delivered_; }
  const std::vector<std::string>& logs() const { return logs_; }
  const std::vector<std::string>& strays() const { return strays_; }

 private:
  void Run() {
    while (!stop_) {
      const auto line = listener_.read_line(20);
      if (!line) continue;
      const Line parsed = ParseLine(*line, senders_);
      std::lock_guard lock(mutex_);
      ++lines_;
      switch (parsed.kind) {
        case Line::kMessage:
          ++messages_;
          delivered_[static_cast<std::size_t>(parsed.sender)].push_back(parsed.seq);
          break;
        case Line::kEnd:
          ended_[static_cast<std::size_t>(parsed.sender)] = true;
          break;
        case Line::kLog:
          logs_.push_back(*line);
          break;
        case Line::kStray:
          strays_.push_back(*line);
          break;
      }
    }
  }

  Child& listener_;
  std::mutex mutex_;
  std::vector<std::vector<int>> delivered_;
  std::vector<bool> ended_;
  std::vector<std::string> logs_;
  std::vector<std::string> strays_;
  int64_t lines_ = 0;
  std::size_t messages_ = 0;
  const int senders_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a sender's numbers came to at the listener.
struct Tally {
  int accepted = 0;
  int delivered = 0;  // distinct accepted numbers printed
  int lost = 0;
  int duplicates = 0;
  int out_of_order = 0;
  int phantoms = 0;  // printed, but never accepted
};

Tally Count(const Sender& s, const std::vector<int>& printed) {
  Tally t;
  std::set<int> seen;
  int last = -1;
  for (int seq : printed) {
    if (!seen.insert(seq).second) {
      ++t.duplicates;
      continue;
    }
    if (seq < last) ++t.out_of_order;
    last = std::max(last, seq);
    if (seq >= s.sent || s.refused.contains(seq)) ++t.phantoms;
  }
  t.accepted = s.sent - static_cast<int>(s.refused.size());
  for (int seq : seen) {
    if (seq < s.sent && !s.refused.contains(seq)) ++t.delivered;
  }
  t.lost = t.accepted - t.delivered;
  return t;
}

struct StreamCase {
  const char* name;
  int channel;
  int senders;
  int period_us;        // of each sender
  int kills;            // in CI
  int soak_kills;       // with KX_SOAK=1
  int max_delay_ms;     // the random moment of a kill: 0 .. this after the last replacement
  int stopped_kill;     // the kill before which the listener is stopped; -1: none
  int stop_ms;          // how long it is stopped before that kill
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class RelayKill : public testing::TestWithParam<StreamCase> {
 protected:
  kxtest::RelayReaper reaper_;
};

TEST_P(RelayKill, EveryAcceptedMessageArrivesOnceInOrder) {
  const StreamCase c = GetParam();
  const int kills = Soak() ? c.soak_kills : c.kills;
  const uint32_t seed = Seed();
  std::printf("%s: seed %u (KX_SEED=%u repeats the moments)\n", c.name, seed, seed);
  std::mt19937 moments(seed);
  std::uniform_int_distribution<int> delay_us(0, c.max_delay_ms * 1000);

  // The listener's standard error joins its output: its log lines are
  // counted among its lines.
  const std::string kxcall = kxtest::bin_dir() + "/kxcall";
  Child listener = Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kxcall, "listen", "--interval", "1",
                                 std::to_string(c.channel)});
  pid_t relay = kxtest::WaitForRelay(c.channel, 10000);
  ASSERT_GT(relay, 0) << "the listener's relay never came";

  // Forked while this process has one thread; they wait at a gate.
  std::array<int, 2> gate{}, stop{};
  ASSERT_EQ(pipe2(gate.data(), O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop.data(), O_CLOEXEC), 0);
  std::vector<Sender> senders;
  for (int s = 0; s < c.senders; ++s) {
    senders.push_back({StartSender(c.channel, s, c.period_us, gate[0], stop[0], stop[1]), {}});
  }
  close(gate[0]);
  close(stop[0]);
  ListenerOutput output(listener, c.senders);
  for (int s = 0; s < c.senders; ++s) ASSERT_EQ(write(gate[1], "g", 1), 1);
  close(gate[1]);

  int done = 0;
  std::size_t resumed_at = 0;  // messages printed when the stopped listener went on
  int64_t longest_replacement_us = 0;
  int64_t replacements_us = 0;
  for (; done < kills; ++done) {
    const timespec moment{0, delay_us(moments) * 1000L};  // the random moment
    nanosleep(&moment, nullptr);
    for (Sender& s : senders) ReadSender(s);
    const bool stopped = done == c.stopped_kill;
    if (stopped) {
      listener.signal(SIGSTOP);
      plat::sleep_ms(c.stop_ms);
    }
    const pid_t killed = kxtest::KillRelay(c.channel);
    if (killed <= 0) {
      ADD_FAILURE() << "kill " << done << ": no relay of channel " << c.channel << " to kill";
      break;
    }
    if (stopped) {
      // The library that replaces the relay runs in the listener's process:
      // the listener goes on first, and the replacement comes.
      resumed_at = output.messages();
      listener.signal(SIGCONT);
    }
    const int64_t killed_at = plat::monotonic_us();
    relay = kxtest::WaitForNewRelay(c.channel, killed, 10000);
    const int64_t took = plat::monotonic_us() - killed_at;
    if (relay <= 0) {
      ADD_FAILURE() << "kill " << done << ": no relay replaced relay " << killed << " within 10 s";
      break;
    }
    replacements_us += took;
    longest_replacement_us = std::max(longest_replacement_us, took);
  }
  const int killed = done;

  close(stop[1]);  // the senders send their end messages and stop
  for (Sender& s : senders) {
    while (s.sent < 0 && s.child.wait_exit(0) == std::nullopt) ReadSender(s, 100);
    ReadSender(s);
    EXPECT_TRUE(s.end_accepted) << "an end message was refused";
  }
  const bool all_in = output.WaitForEnds(30000);
  output.Stop();
  EXPECT_TRUE(all_in) << "the end messages did not all come: nothing printed for 30 s";

  Tally total;
  for (int s = 0; s < c.senders; ++s) {
    const Tally t = Count(senders[static_cast<std::size_t>(s)], output.delivered()[static_cast<std::size_t>(s)]);
    SCOPED_TRACE(testing::Message() << "sender " << s);
    EXPECT_EQ(t.duplicates, 0) << "printed twice";
    EXPECT_EQ(t.out_of_order, 0) << "printed out of order";
    EXPECT_EQ(t.phantoms, 0) << "printed, but its send was refused or never made";
    total.accepted += t.accepted;
    total.delivered += t.delivered;
    total.lost += t.lost;
    total.duplicates += t.duplicates;
    total.out_of_order += t.out_of_order;
    total.phantoms += t.phantoms;
  }
  int refused = 0;
  for (const Sender& s : senders) refused += static_cast<int>(s.refused.size());
  // The listener's own lines: "listening on channel N" once, then at most
  // one line per kill.
  const int log_lines = static_cast<int>(output.logs().size());
  std::printf(
      "%s: %d kills, %d accepted, %d printed, %d lost, %d duplicates, %d out of order, %d phantoms, "
      "%d refused, %d listener log lines, replacement %.1f ms on average, %.1f ms at most\n",
      c.name, killed, total.accepted, total.delivered, total.lost, total.duplicates, total.out_of_order,
      total.phantoms, refused, log_lines,
      killed > 0 ? static_cast<double>(replacements_us) / killed / 1000.0 : 0.0,
      static_cast<double>(longest_replacement_us) / 1000.0);
  if (c.stopped_kill >= 0) {
    const std::size_t after = static_cast<std::size_t>(total.delivered) - std::min<std::size_t>(resumed_at, total.delivered);
    std::printf("%s: %zu messages printed after the stopped listener went on\n", c.name, after);
    EXPECT_GT(after, 0u) << "the backlog of the stopped listener never came";
  }
  EXPECT_EQ(killed, kills);
  EXPECT_LE(total.lost, killed) << "more lost than one message per kill";
  EXPECT_GT(total.accepted, 0);
  EXPECT_TRUE(output.strays().empty()) << output.strays().front();
  EXPECT_LE(log_lines, 1 + killed);
  const std::vector<std::string>& logs = output.logs();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (i < 3 || i + 3 >= logs.size()) std::printf("%s: listener said: %s\n", c.name, logs[i].c_str());
  }

  // The listener went on all along and still ends on SIGTERM, with the
  // relay that serves it last.
  const std::optional<int> ended = listener.wait_exit(0);
  EXPECT_EQ(ended, std::nullopt) << "the listener ended with " << ended.value_or(0);
  if (!ended) {
    listener.signal(SIGTERM);
    EXPECT_EQ(listener.wait_exit(kxtest::patient_ms(5000)), 0);
    EXPECT_TRUE(kxtest::WaitForRelayGone(c.channel));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RelayKill,
    testing::Values(
        // One sender at the relay's tick: little waits, the relay is caught
        // at any point of its work.
        StreamCase{"HundredKillsOneSender", 70, 1, 1000, 100, 2000, 20, -1, 0},
        // Two senders interleaved, faster together than the relay's tick: a
        // queue that grows waits in the inboxes at every kill.
        StreamCase{"HundredKillsTwoSendersWithAQueue", 71, 2, 1000, 100, 1000, 20, -1, 0},
        // The listener stopped for 2 s before the second kill and let go
        // after it: its backlog, in both inboxes, comes after.
        StreamCase{"ListenerStoppedAcrossAKill", 72, 1, 1000, 3, 10, 20, 1, 2000}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
