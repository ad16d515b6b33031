// SPDX-License-Identifier: MIT
// The application holds its channel's endpoints for as long as the channel
// is open: the relay inbox PelmR<id> and the name PelmS<id> stay bound, so
// nobody can bind them, PelmS<id> refuses connections, and the library
// inbox is a private connection that only the relay writes. Another process
// of this machine, of our user or another, changes nothing the application
// receives: before, while and after its relay dies, under thousands of
// connections, and with the dead relay's process id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint_names.h"
#include "foreign_sockets.h"
#include "kxcall.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

using kxtest::Child;

constexpr int kInterval = 5;
constexpr int kForgeries = 10;

std::string RelayInbox(int channel) { return std::string(kx::RelayInboxName(channel).view()); }
std::string LibraryInbox(int channel) { return std::string(kx::LibraryInboxName(channel).view()); }

// "name=value" of an answer line such as "bindR=98 bindS=98 connectS=111".
int Field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return -1000;
  return std::atoi(line.c_str() + at + name.size() + 1);
}

// A process that is not the facility, forked before the application opens
// its channel (while the test has one thread) and then told what to try,
// one command a line, answering one line each:
//   probe        bindR=E bindS=E connectS=E (errno of each try, 0 success)
//   forge N TAG  taken=K: N forwarded envelopes "forged TAG i" sent to
//                PelmS<id>, K of them taken by the kernel
//   hammer       says hammering, then binds and forgeries without pause
//                until the next command, stop FROM TO (monotonic us); then
//                tries=T dead=D bindR=A bindS=B taken=K: the counts of
//                tries, of tries begun between FROM and TO, and of successes
//   crowd N      N connections to PelmS<id> held open, a forgery sent on
//                each one that connected: connected=C refused=R other=O
//   release      closes them: released
class Intruder {
 public:
  Intruder(int channel, bool other_user) {
    std::array<int, 2> commands{};
    if (pipe2(commands.data(), O_CLOEXEC) != 0) std::abort();
    child_.emplace(Child::fork_function([=] {
      close(commands[1]);
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_max = std::max<rlim_t>(files.rlim_max, 16384);
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      if (other_user && !kxtest::BecomeUser(kxtest::NobodyUid(), kxtest::NobodyGid())) return 100;
      return Serve(channel, commands[0]);
    }));
    close(commands[0]);
    commands_ = commands[1];
  }
  ~Intruder() { close(commands_); }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  void Tell(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string Answer(int timeout_ms = 20000) { return child_->read_line(timeout_ms).value_or("(no answer)"); }
  std::string Ask(const std::string& command) {
    Tell(command);
    return Answer();
  }

 private:
  static std::optional<std::string> ReadCommand(int fd) {
    std::string line;
    char ch = 0;
    while (read(fd, &ch, 1) == 1) {
      if (ch == '\n') return line;
      line += ch;
    }
    return std::nullopt;
  }

  static int Serve(int channel, int commands) {
    const std::string relay_inbox = RelayInbox(channel);
    const std::string library_inbox = LibraryInbox(channel);
    std::vector<int> crowd;
    while (const auto command = ReadCommand(commands)) {
      std::istringstream words(*command);
      std::string verb;
      words >> verb;
      if (verb == "probe") {
        int fd = -1;
        const int connected = kxtest::TryConnectInbox(library_inbox, &fd);
        if (fd >= 0) close(fd);
        kxtest::say("bindR=" + std::to_string(kxtest::TryBindInbox(relay_inbox)) +
                    " bindS=" + std::to_string(kxtest::TryBindInbox(library_inbox)) +
                    " connectS=" + std::to_string(connected));
      } else if (verb == "forge") {
        int count = 0;
        std::string tag;
        words >> count >> tag;
        int taken = 0;
        for (int i = 0; i < count; ++i) {
          taken += kxtest::TryForgeInto(library_inbox, "forged " + tag + " " + std::to_string(i)) == 0;
        }
        kxtest::say("taken=" + std::to_string(taken));
      } else if (verb == "hammer") {
        long tries = 0, bind_r = 0, bind_s = 0, taken = 0;
        std::vector<int64_t> begun;
        begun.reserve(1 << 20);
        for (;;) {
          pollfd next{commands, POLLIN, 0};
          if (poll(&next, 1, 0) != 0) break;
          begun.push_back(plat::monotonic_us());
          if (tries++ == 0) kxtest::say("hammering");
          bind_r += kxtest::TryBindInbox(relay_inbox) == 0;
          bind_s += kxtest::TryBindInbox(library_inbox) == 0;
          taken += kxtest::TryForgeInto(library_inbox, "forged hammer " + std::to_string(tries)) == 0;
        }
        std::istringstream stop(ReadCommand(commands).value_or(""));
        std::string word;
        int64_t from = 0, to = 0;
        stop >> word >> from >> to;
        const long dead = std::count_if(begun.begin(), begun.end(), [&](int64_t t) { return t >= from && t <= to; });
        kxtest::say("tries=" + std::to_string(tries) + " dead=" + std::to_string(dead) +
                    " bindR=" + std::to_string(bind_r) +
                    " bindS=" + std::to_string(bind_s) + " taken=" + std::to_string(taken));
      } else if (verb == "crowd") {
        int count = 0;
        words >> count;
        int connected = 0, refused = 0, other = 0, other_errno = 0;
        const std::string envelope = kxtest::ForwardedEnvelope("forged crowd");
        for (int i = 0; i < count; ++i) {
          int fd = -1;
          const int error = kxtest::TryConnectInbox(library_inbox, &fd);
          if (error == 0) {
            ++connected;
            send(fd, envelope.data(), envelope.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            crowd.push_back(fd);
          } else if (error == ECONNREFUSED) {
            ++refused;
          } else {
            ++other;
            other_errno = error;
          }
        }
        kxtest::say("connected=" + std::to_string(connected) + " refused=" + std::to_string(refused) +
                    " other=" + std::to_string(other) + " errno=" + std::to_string(other_errno));
      } else if (verb == "release") {
        for (int fd : crowd) close(fd);
        crowd.clear();
        kxtest::say("released");
      }
    }
    return 0;
  }

  std::optional<Child> child_;
  int commands_ = -1;
};

// The application: this process, with a window and the channel open.
class Application {
 public:
  explicit Application(int channel) : channel_(channel) {
    window_ = plat::window_create(kxtest::unique_name("kxtakeover-").c_str());
    opened_ = window_ != 0 && KXInit(channel, window_, kInterval) == 0;
  }
  ~Application() {
    KXEnd(channel_);
    if (window_ != 0) plat::window_destroy(window_);
  }
  bool opened() const { return opened_; }

  // Sends "own N" for the next count numbers.
  void SendOwn(int count) {
    for (int i = 0; i < count; ++i, ++next_) {
      const std::string body = "own " + std::to_string(next_);
      EXPECT_EQ(KXSendData(nullptr, channel_, body.data(), static_cast<int32_t>(body.size())), 0) << body;
    }
  }
  int sent() const { return next_; }

  // Reads one message per notification until "own <last>" came or nothing
  // came for 10 s: every body read, in order.
  std::vector<std::string> ReceiveUntil(int last) {
    std::vector<std::string> bodies;
    const std::string wanted = "own " + std::to_string(last);
    while (bodies.empty() || bodies.back() != wanted) {
      const auto notification = kxtest::WaitForNotification(window_, kxtest::patient_ms(10000));
      if (!notification) break;
      const kx::EventPoint point = kx::DecodeEventPoint(notification->lparam);
      if (KXConvID(point.x, point.y) != channel_) continue;
      std::array<char, 512> body{};
      std::array<char, KX_RECVINFO_SIZE> info{};
      const int32_t length = KXRecvDataInfo(channel_, body.data(), body.size(), " ", info.data());
      if (length > 0) bodies.emplace_back(body.data(), static_cast<std::size_t>(length));
    }
    return bodies;
  }

 private:
  int channel_;
  plat::WindowHandle window_ = 0;
  bool opened_ = false;
  int next_ = 0;
};

// Bodies read must be "own first" .. "own last" in order, at most
// `may_lose` of them missing, nothing else.
void ExpectOwn(const std::vector<std::string>& bodies, int first, int last, int may_lose) {
  int expected = first;
  int missing = 0;
  for (const std::string& body : bodies) {
    if (!body.starts_with("own ")) {
      ADD_FAILURE() << "the application received a message that nobody sent to it: " << body;
      continue;
    }
    const int n = std::atoi(body.c_str() + 4);
    EXPECT_GE(n, expected) << "twice or out of order: " << body;
    if (n > expected) missing += n - expected;
    expected = std::max(expected, n + 1);
  }
  missing += last + 1 - expected;
  EXPECT_LE(missing, may_lose) << "own " << first << " to " << last << ": " << missing << " missing";
}

void ExpectTakenOver(const std::string& answer, const char* when) {
  SCOPED_TRACE(when);
  std::printf("%s: %s\n", when, answer.c_str());
  EXPECT_EQ(Field(answer, "bindR"), EADDRINUSE) << "the relay inbox's name could be bound: " << answer;
  EXPECT_EQ(Field(answer, "bindS"), EADDRINUSE) << "the library inbox's name could be bound: " << answer;
  EXPECT_EQ(Field(answer, "connectS"), ECONNREFUSED) << "PelmS took a connection: " << answer;
}

class ChannelTakeover : public testing::Test {
 protected:
  kxtest::RelayReaper reaper_;
};

TEST_F(ChannelTakeover, ASecondUserTakesNothingBeforeWhileOrAfterARelayDies) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr int kChannel = 80;
  Intruder intruder(kChannel, true);
  Application app(kChannel);
  ASSERT_TRUE(app.opened());
  const pid_t relay = kxtest::WaitForRelay(kChannel);
  ASSERT_GT(relay, 0);

  // Before.
  ExpectTakenOver(intruder.Ask("probe"), "before");
  std::printf("before: forged %s\n", intruder.Ask("forge " + std::to_string(kForgeries) + " before").c_str());
  app.SendOwn(5);
  ExpectOwn(app.ReceiveUntil(4), 0, 4, 0);

  // While the relay is stopped: its inbox still takes the messages.
  ASSERT_EQ(kill(relay, SIGSTOP), 0);
  app.SendOwn(5);
  ExpectTakenOver(intruder.Ask("probe"), "relay stopped");
  std::printf("relay stopped: forged %s\n", intruder.Ask("forge " + std::to_string(kForgeries) + " stopped").c_str());
  ASSERT_EQ(kill(relay, SIGCONT), 0);
  ExpectOwn(app.ReceiveUntil(9), 5, 9, 0);

  // From before the kill until the replacement serves, without pause; again
  // (up to 20 kills) until a try has begun while no relay lived, which a
  // busy machine may not schedule at the first kill.
  const int first_killed_phase = app.sent();
  app.SendOwn(5);
  int kills = 0;
  long dead_tries = 0;
  pid_t current = relay;
  while (dead_tries == 0 && kills < 20) {
    intruder.Tell("hammer");
    ASSERT_EQ(intruder.Answer(), "hammering");
    const pid_t killed = kxtest::KillRelay(kChannel);
    ASSERT_EQ(killed, current);
    const int64_t dead_from = plat::monotonic_us();
    current = kxtest::WaitForNewRelay(kChannel, killed, 10000);
    const int64_t dead_to = plat::monotonic_us();
    ++kills;
    intruder.Tell("stop " + std::to_string(dead_from) + " " + std::to_string(dead_to));
    const std::string hammered = intruder.Answer();
    std::printf("relay killed until replaced: %s\n", hammered.c_str());
    EXPECT_EQ(Field(hammered, "bindR"), 0) << "the dead relay's inbox name was bound by another user";
    EXPECT_EQ(Field(hammered, "bindS"), 0) << "PelmS was bound by another user";
    EXPECT_EQ(Field(hammered, "taken"), 0) << "PelmS took forgeries";
    ASSERT_GT(current, 0) << "no relay replaced the killed one";
    dead_tries += Field(hammered, "dead");
  }
  std::printf("%d kills, %ld tries while no relay lived\n", kills, dead_tries);
  app.SendOwn(1);
  // A dead relay may have been moving one of them.
  ExpectOwn(app.ReceiveUntil(app.sent() - 1), first_killed_phase, app.sent() - 1, kills);

  // After.
  ExpectTakenOver(intruder.Ask("probe"), "after");
  std::printf("after: forged %s\n", intruder.Ask("forge " + std::to_string(kForgeries) + " after").c_str());
  const int after = app.sent();
  app.SendOwn(5);
  ExpectOwn(app.ReceiveUntil(after + 4), after, after + 4, 0);
}

// A process of another user whose process id, in a pid namespace of its
// own, is the dead relay's: the channel trusts no process id, so it can do
// no more than any other process.
TEST_F(ChannelTakeover, AProcessWithTheDeadRelaysPidWritesNothing) {
  if (!kxtest::is_root()) GTEST_SKIP() << "needs root for a pid namespace and another user";
  constexpr int kChannel = 81;
  // Forked while this process has one thread: told the pid, it makes the
  // impostor and says what the impostor could do.
  std::array<int, 2> order{};
  ASSERT_EQ(pipe2(order.data(), O_CLOEXEC), 0);
  Child launcher = Child::fork_function([order] {
    close(order[1]);
    pid_t wanted = 0;
    if (read(order[0], &wanted, sizeof wanted) != sizeof wanted) return 1;
    if (unshare(CLONE_NEWPID) != 0) {
      kxtest::say("nopid unshare failed: " + std::string(std::strerror(errno)));
      return 0;
    }
    const pid_t first = fork();  // process 1 of the new namespace
    if (first < 0) return 1;
    if (first == 0) {
      // Straight to the pid where the kernel lets us, else round by forks
      // (pid_max is the machine's), bounded in time.
      bool set = false;
      if (const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC); fd >= 0) {
        const std::string last = std::to_string(wanted - 1);
        set = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
        close(fd);
      }
      const int64_t deadline = plat::monotonic_us() + int64_t{kxtest::patient_ms(10000)} * 1000;
      while (!set && plat::monotonic_us() < deadline) {
        const pid_t round = fork();
        if (round == 0) _exit(0);
        if (round < 0) break;
        waitpid(round, nullptr, 0);
        set = round == wanted - 1;
      }
      const pid_t impostor = fork();
      if (impostor == 0) {
        if (getpid() != wanted) {
          kxtest::say("nopid the pid " + std::to_string(wanted) + " did not come round within 10 s (got " +
                      std::to_string(getpid()) + ")");
          _exit(0);
        }
        if (!kxtest::BecomeUser(kxtest::NobodyUid(), kxtest::NobodyGid())) {
          kxtest::say("nopid could not become user nobody");
          _exit(0);
        }
        const std::string relay_inbox = RelayInbox(kChannel), library_inbox = LibraryInbox(kChannel);
        int taken = 0;
        for (int i = 0; i < kForgeries; ++i) {
          taken += kxtest::TryForgeInto(library_inbox, "forged impostor " + std::to_string(i)) == 0;
        }
        int fd = -1;
        const int connected = kxtest::TryConnectInbox(library_inbox, &fd);
        if (fd >= 0) close(fd);
        kxtest::say("pid=" + std::to_string(getpid()) + " bindR=" +
                    std::to_string(kxtest::TryBindInbox(relay_inbox)) + " bindS=" +
                    std::to_string(kxtest::TryBindInbox(library_inbox)) + " connectS=" +
                    std::to_string(connected) + " taken=" + std::to_string(taken));
        _exit(0);
      }
      if (impostor > 0) waitpid(impostor, nullptr, 0);
      _exit(0);
    }
    waitpid(first, nullptr, 0);
    return 0;
  });
  close(order[0]);

  Application app(kChannel);
  ASSERT_TRUE(app.opened());
  app.SendOwn(3);
  ExpectOwn(app.ReceiveUntil(2), 0, 2, 0);

  const pid_t killed = kxtest::KillRelay(kChannel);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(write(order[1], &killed, sizeof killed), static_cast<ssize_t>(sizeof killed));
  close(order[1]);
  const std::string answer = launcher.read_line(kxtest::patient_ms(30000)).value_or("(no answer)");
  std::printf("impostor with the dead relay's pid %d: %s\n", killed, answer.c_str());
  const pid_t replacement = kxtest::WaitForNewRelay(kChannel, killed, 10000);
  if (answer.starts_with("nopid ")) GTEST_SKIP() << answer.substr(6);
  EXPECT_EQ(Field(answer, "pid"), killed);
  EXPECT_EQ(Field(answer, "taken"), 0) << "PelmS took the impostor's forgeries";
  ExpectTakenOver(answer, "impostor");
  ASSERT_GT(replacement, 0) << "no relay replaced the killed one";
  app.SendOwn(3);
  ExpectOwn(app.ReceiveUntil(5), 3, 5, 0);
}

struct CrowdCase {
  const char* name;
  int channel;
  bool other_user;
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

class ForeignConnections : public testing::TestWithParam<CrowdCase> {
 protected:
  kxtest::RelayReaper reaper_;
};

// More connections to PelmS<id> than any listen queue holds, each with a
// forgery, made between two reads of the application: they change nothing
// it receives.
TEST_P(ForeignConnections, ManyBetweenTwoReadsChangeNothingReceived) {
  const CrowdCase c = GetParam();
  if (c.other_user && !kxtest::is_root()) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr int kConnections = 4097;
  Intruder intruder(c.channel, c.other_user);
  Application app(c.channel);
  ASSERT_TRUE(app.opened());

  app.SendOwn(1);
  ExpectOwn(app.ReceiveUntil(0), 0, 0, 0);
  const std::string crowd = intruder.Ask("crowd " + std::to_string(kConnections));
  std::printf("%s: %d connections to %s: %s\n", c.name, kConnections, LibraryInbox(c.channel).c_str(),
              crowd.c_str());
  EXPECT_EQ(Field(crowd, "refused"), kConnections) << crowd;
  app.SendOwn(5);
  ExpectOwn(app.ReceiveUntil(5), 1, 5, 0);

  EXPECT_EQ(intruder.Ask("release"), "released");
  app.SendOwn(3);
  ExpectOwn(app.ReceiveUntil(8), 6, 8, 0);
}

INSTANTIATE_TEST_SUITE_P(Crowds, ForeignConnections,
                         testing::Values(CrowdCase{"OurUser", 84, false}, CrowdCase{"AnotherUser", 85, true}),
                         [](const testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

}  // namespace
