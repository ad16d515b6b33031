// SPDX-License-Identifier: MIT
// Kept programs: started with descriptors passed by name and a lifeline,
// started again when they die, not when they end orderly, given up when
// they keep dying before they are ready. The programs are small shell
// scripts: descriptor 3 is a pipe back to the test ("probe"), 4 the
// lifeline.
#include "platform.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits until a kept program has ended for good (it said so, or was given
// up): what the keeping thread decides once it has seen the process end.
bool WaitForEnded(int32_t kept, int timeout_ms) {
  const int64_t deadline = plat::monotonic_us() + int64_t{timeout_ms} * 1000;
  while (plat::kept_program_state(kept) != plat::KeptState::ended) {
    if (plat::monotonic_us() >= deadline) return false;
    plat::sleep_ms(2);
  }
  return true;
}

class KeptPrograms : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/" + kxtest::unique_name("kxkept");
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(pipe2(probe_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    if (kept_ > 0) {
      const int watch = plat::kept_program_release(kept_);
      if (watch >= 0) plat::process_watch_kill(watch);
      plat::process_watch_close(watch);
    }
    close(probe_[0]);
    close(probe_[1]);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Writes a script and keeps it, the probe's writing end passed to it.
  int32_t Keep(const std::string& body, int ready_timeout_ms = 5000) {
    const std::string script = dir_ + "/program.sh";
    FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) return -1;
    std::fprintf(f, "cd '%s'\n%s\n", dir_.c_str(), body.c_str());
    std::fclose(f);
    const std::array<plat::PassedDescriptor, 1> passed = {{{probe_[1], "probe"}}};
    kept_ = plat::keep_program(("/bin/sh " + script).c_str(), passed, ready_timeout_ms, &pid_);
    return kept_;
  }

  // The next line the program wrote to the probe.
  std::string ProbeLine() {
    std::string line;
    const std::array<int, 1> watched = {probe_[0]};
    std::array<bool, 1> ready{};
    while (plat::wait_readable(watched, ready, 10000) > 0) {
      char c = 0;
      if (read(probe_[0], &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  std::string dir_;
  int probe_[2] = {-1, -1};
  int32_t kept_ = 0;
  pid_t pid_ = -1;
};

TEST_F(KeptPrograms, GetsItsDescriptorsByNameAndIsReadyWhenItSaysSo) {
  ASSERT_GT(Keep("[ \"$LISTEN_PID\" = $$ ] && pid=own\n"
                 "echo \"$LISTEN_FDS $LISTEN_FDNAMES $pid\" >&3\n"
                 "printf R >&4\n"
                 "exec sleep 100"),
            0);
  EXPECT_EQ(ProbeLine(), "2 probe:lifeline own");
  pid_t pid = -1;
  EXPECT_EQ(plat::kept_program_state(kept_, &pid), plat::KeptState::ready);
  EXPECT_EQ(pid, pid_);
}

TEST_F(KeptPrograms, OneThatDiesIsStartedAgainWithTheSameDescriptors) {
  ASSERT_GT(Keep("echo started $$ >&3\nprintf R >&4\nexec sleep 100"), 0);
  ASSERT_EQ(ProbeLine(), "started " + std::to_string(pid_));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    pid_t before = -1;
    plat::kept_program_state(kept_, &before);
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    const std::string line = ProbeLine();
    ASSERT_TRUE(line.starts_with("started ")) << line;
    const pid_t successor = std::stoi(line.substr(8));
    EXPECT_NE(successor, before);
    EXPECT_TRUE(plat::kept_program_wait_ready(kept_, 5000));
    pid_t now = -1;
    EXPECT_EQ(plat::kept_program_state(kept_, &now), plat::KeptState::ready);
    EXPECT_EQ(now, successor);
    EXPECT_EQ(plat::kept_program_restarts(kept_), round);
  }
}

TEST_F(KeptPrograms, OneThatSaysItEndsIsNotStartedAgain) {
  ASSERT_GT(Keep("printf R >&4\nread line <&0 || true\nprintf E >&4\nexit 0"), 0);
  // Standard input is /dev/null: it says it ends and ends at once.
  EXPECT_TRUE(WaitForEnded(kept_, 5000));
  EXPECT_FALSE(plat::kept_program_wait_ready(kept_, 0));
  EXPECT_EQ(plat::kept_program_restarts(kept_), 0);
}

TEST_F(KeptPrograms, OneThatKeepsDyingBeforeItIsReadyIsGivenUp) {
  // Ready the first time only; every later start ends at once.
  ASSERT_GT(Keep("[ -e started ] && exit 1\ntouch started\nprintf R >&4\nexec sleep 100"), 0);
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_TRUE(WaitForEnded(kept_, 10000));
  EXPECT_EQ(plat::kept_program_restarts(kept_), 3);
}

TEST_F(KeptPrograms, StartsThatFailAreReported) {
  struct Case {
    const char* what;
    const char* body;
    int timeout_ms;
    int32_t error;
  };
  const Case cases[] = {
      {"ends before it is ready", "exit 3", 5000, plat::kErrorInvalidFunction},
      {"never says it is ready", "exec sleep 100", 200, plat::kErrorSemTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Keep(c.body, c.timeout_ms), -1);
    EXPECT_EQ(plat::last_error(), c.error);
    kept_ = 0;
  }
  const std::array<plat::PassedDescriptor, 1> passed = {{{probe_[1], "probe"}}};
  EXPECT_EQ(plat::keep_program("NO-SUCH-PROGRAM-KX.EXE 1", passed, 1000), -1);
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
  // The same error, handed back by value.
  int32_t error = 0;
  EXPECT_EQ(plat::keep_program("NO-SUCH-PROGRAM-KX.EXE 1", passed, 1000, nullptr, nullptr, &error), -1);
  EXPECT_EQ(error, plat::kErrorFileNotFound);
}

TEST(ProcessWatch, AGoneProcessHandsBackNoSuchProcess) {
  int32_t error = -1;
  const int own = plat::process_watch(::getpid(), &error);
  if (own < 0 && error == plat::kErrorGenFailure) GTEST_SKIP() << "no process descriptors";
  EXPECT_GE(own, 0);
  EXPECT_EQ(error, 0);
  if (own >= 0) plat::process_watch_close(own);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const int watch = plat::process_watch(child, &error);
  if (watch >= 0) plat::process_watch_close(watch);
  EXPECT_LT(watch, 0);
  EXPECT_EQ(error, plat::kErrorFileNotFound);
}

}  // namespace
