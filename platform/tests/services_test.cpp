// SPDX-License-Identifier: MIT
#include "platform.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <sched.h>
#include <cerrno>
#include <dirent.h>
#include <sys/timerfd.h>
#include <sys/wait.h>

namespace {

TEST(Format, NeverWritesPastTheBufferAndReportsTruncation) {
  std::array<char, 8> out;
  out.fill('#');
  std::array<char, 12> guarded;
  guarded.fill('#');
  auto head = std::span<char>(guarded).first(8);
  EXPECT_EQ(plat::format(head, "%s", "1234567"), 7);
  EXPECT_STREQ(head.data(), "1234567");
  EXPECT_EQ(plat::format(head, "%s", "12345678"), -1);
  EXPECT_EQ(guarded[8], '#');
  EXPECT_EQ(plat::format(out, "NameR%03ld", 5L), -1);  // 8 characters and the zero do not fit in 8
  std::array<char, 9> fits;
  EXPECT_EQ(plat::format(fits, "NameR%03ld", 5L), 8);
  EXPECT_STREQ(fits.data(), "NameR005");
}

TEST(Environment, FindsValuesWithAndWithoutLetterCase) {
  std::string name = kxtest::unique_name("KxEnvProbe");
  setenv(name.c_str(), "", 1);
  EXPECT_EQ(plat::env_value(name), std::string_view(""));
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(plat::env_value(upper));
  EXPECT_EQ(plat::env_value(upper, true), std::string_view(""));
  unsetenv(name.c_str());
  EXPECT_FALSE(plat::env_value(name, true));
}

TEST(Hosts, ThisMachineIsRecognisedByItsNamesAndAddresses) {
  std::array<char, 256> own{};
  ASSERT_TRUE(plat::host_name(own));
  std::string shouted = own.data();
  for (auto& c : shouted) c = static_cast<char>(toupper(c));
  struct Case { std::string host; bool local; } cases[] = {
      {".", true}, {"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true},
      {"127.0.1.1", true}, {own.data(), true}, {shouted, true},
      {"192.0.2.77", false}, {"no-such-host.invalid", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::host_is_this_machine(c.host.c_str()), c.local) << c.host;
}

TEST(Hosts, HostNameRefusesABufferTooSmall) {
  std::array<char, 256> own{};
  ASSERT_TRUE(plat::host_name(own));
  std::size_t length = std::strlen(own.data());
  std::array<char, 256> small{};
  EXPECT_TRUE(plat::host_name(std::span<char>(small).first(length + 1)));
  EXPECT_FALSE(plat::host_name(std::span<char>(small).first(length)));
  EXPECT_EQ(small[0], '\0');
}

TEST(Hosts, OwnNameResolvesToAnInterfaceAddressRatherThanLoopback) {
  std::array<char, 256> own{};
  ASSERT_TRUE(plat::host_name(own));
  uint32_t address = 0;
  // This case looks at the machine as it is (its interfaces, its hosts file),
  // and some machines do not name themselves: a fresh chroot has no
  // /etc/hosts, and the resolver may know nothing of the name either.
  if (!plat::host_resolve_ipv4(own.data(), &address)) {
    GTEST_SKIP() << "this machine's name " << own.data() << " does not resolve (not in /etc/hosts, no DNS)";
  }
  std::array<char, 16> text{};
  plat::ipv4_text(address, text);
  // A machine with no interface but lo has nothing better to give.
  if (std::string(text.data()).rfind("127.", 0) == 0) GTEST_SKIP() << "no non-loopback interface";
  EXPECT_TRUE(plat::host_is_this_machine(text.data())) << text.data();
  ASSERT_TRUE(plat::host_resolve_ipv4("10.1.2.3", &address));
  plat::ipv4_text(address, text);
  EXPECT_STREQ(text.data(), "10.1.2.3");
}

// The threads of this process, as the kernel lists them.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A lookup that the hosts file cannot answer goes to the resolver: it must
// leave neither a thread (the C library's asynchronous lookup keeps one for
// a while after each request) nor a child behind, whether the name resolves
// or not.
TEST(Hosts, ALookupLeavesNoThreadAndNoChildBehind) {
  const int threads = ThreadCount();
  uint32_t address = 0;
  for (const char* name : {"kx-no-such-host.invalid", "kx-no-such-host"}) {
    SCOPED_TRACE(name);
    const int64_t start = plat::monotonic_us();
    EXPECT_FALSE(plat::host_resolve_ipv4(name, &address, 1000));
    EXPECT_EQ(plat::last_error(), plat::kErrorBadNetPath);
    EXPECT_LE(plat::monotonic_us() - start, 1'500'000);
    EXPECT_EQ(ThreadCount(), threads);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Programs, StartsDetachedWithTheRestOfTheLineAsOneArgument) {
  std::string dir = "/tmp/" + kxtest::unique_name("kxstart");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string target = dir + "/two words";
  // "TOUCH.EXE" maps to the program touch, found in PATH.
  std::string line = "TOUCH.EXE " + target;
  EXPECT_GE(plat::start_program(line.c_str()), 32);
  bool created = false;
  for (int i = 0; i < 200 && !created; ++i) {
    created = access(target.c_str(), F_OK) == 0;
    if (!created) plat::sleep_ms(10);
  }
  EXPECT_TRUE(created);
  unlink(target.c_str());
  rmdir(dir.c_str());
}

// The started program runs in a process group of its own (out of reach of
// the terminal's Ctrl-C) but in our session (the scheduler's group of the
// application it serves), is not our child (no zombie is left for us to
// reap) and keeps none of our descriptors, even one opened without
// close-on-exec.
TEST(Programs, StartedProgramIsDetachedAndInheritsNoDescriptors) {
  std::string dir = "/tmp/" + kxtest::unique_name("kxdetach");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string leaked_path = dir + "/leaked";
  const int leaked = open(leaked_path.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  const std::string report = dir + "/report";
  const std::string script = dir + "/probe.sh";
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "fd=closed; [ -e /proc/$$/fd/%d ] && fd=open\n"
               "echo \"$PPID $(cut -d' ' -f5,6 /proc/$$/stat) $fd\" > %s.tmp && mv %s.tmp %s\n",
               leaked, report.c_str(), report.c_str(), report.c_str());
  std::fclose(f);

  EXPECT_GE(plat::start_program(("/bin/sh " + script).c_str()), 32);
  long parent = 0, group = 0, session = 0;
  char fd_state[16] = "";
  bool reported = false;
  for (int i = 0; i < 300 && !reported; ++i) {
    FILE* r = std::fopen(report.c_str(), "r");
    if (r) {
      reported = std::fscanf(r, "%ld %ld %ld %15s", &parent, &group, &session, fd_state) == 4;
      std::fclose(r);
    }
    if (!reported) plat::sleep_ms(10);
  }
  close(leaked);
  ASSERT_TRUE(reported);
  EXPECT_NE(parent, static_cast<long>(getpid()));
  EXPECT_NE(group, static_cast<long>(getpgid(0)));
  EXPECT_EQ(session, static_cast<long>(getsid(0)));
  EXPECT_STREQ(fd_state, "closed");
  for (const std::string& path : {leaked_path, report, script}) unlink(path.c_str());
  rmdir(dir.c_str());
}

// A program planted in the working directory (or below it) is never run,
// whichever way PATH names that directory; an absolute entry still finds it.
TEST(Programs, EmptyAndRelativePathEntriesAreSkipped) {
  const std::string dir = "/tmp/" + kxtest::unique_name("kxplant");
  const std::string name = kxtest::unique_name("kxplanted");
  const std::string marker = dir + "/ran";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  for (const std::string& where : {dir, dir + "/sub"}) {
    const std::string program = where + "/" + name;
    FILE* f = std::fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\necho \"$0\" >> %s\n", marker.c_str());
    std::fclose(f);
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  }
  std::array<char, 4096> saved_cwd{};
  ASSERT_NE(getcwd(saved_cwd.data(), saved_cwd.size()), nullptr);
  const char* saved_path = std::getenv("PATH");
  const std::string restore_path = saved_path ? saved_path : "";
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const std::string line = name + ".EXE 1,2,3";
  for (const char* path : {":/usr/bin:/bin", "/usr/bin::/bin", "/usr/bin:/bin:", ".", "./", "sub",
                           "sub/", "..", ""}) {
    setenv("PATH", path, 1);
    EXPECT_EQ(plat::start_program(line.c_str()), plat::kErrorFileNotFound) << "PATH=" << path;
  }
  setenv("PATH", (dir + "/sub").c_str(), 1);
  const int32_t control = plat::start_program(line.c_str());
  setenv("PATH", restore_path.c_str(), 1);
  ASSERT_EQ(chdir(saved_cwd.data()), 0);
  EXPECT_GE(control, 32);
  std::string ran;
  for (int i = 0; i < 300 && ran.empty(); ++i) {
    if (FILE* r = std::fopen(marker.c_str(), "r")) {
      std::array<char, 512> text{};
      if (std::fgets(text.data(), text.size(), r)) ran = text.data();
      std::fclose(r);
    }
    if (ran.empty()) plat::sleep_ms(10);
  }
  // Only the control started, and only its copy: nothing ran from ".".
  EXPECT_EQ(ran, dir + "/sub/" + name + "\n");
  plat::sleep_ms(50);
  if (FILE* r = std::fopen(marker.c_str(), "r")) {
    int lines = 0;
    for (int c; (c = std::fgetc(r)) != EOF;) lines += c == '\n';
    std::fclose(r);
    EXPECT_EQ(lines, 1);
  }
  for (const std::string& f : {dir + "/" + name, dir + "/sub/" + name, marker}) unlink(f.c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

TEST(Programs, AProgramThatIsNowhereIsNotStarted) {
  EXPECT_EQ(plat::start_program("NO-SUCH-PROGRAM-KX.EXE 1,2,3"), plat::kErrorFileNotFound);
  // Every failure stays below 31, which callers take for "started".
  EXPECT_LT(plat::start_program(""), 31);
  EXPECT_LT(plat::start_program(nullptr), 31);
  EXPECT_LT(plat::start_program(("TOUCH.EXE " + std::string(5000, 'x')).c_str()), 31);
}

// Standard error counts as the journal only while it is the very stream
// JOURNAL_STREAM names.
TEST(ServiceManager, StderrIsTheJournalOnlyWhenJournalStreamNamesIt) {
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string longer = own + "x";
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, false},
                                                   {own.c_str(), true},
                                                   {other.c_str(), false},
                                                   {longer.c_str(), false},
                                                   {"", false},
                                                   {"garbage", false}}) {
    if (c.value) {
      setenv("JOURNAL_STREAM", c.value, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(plat::stderr_is_journal(), c.journal) << (c.value ? c.value : "(unset)");
  }
  unsetenv("JOURNAL_STREAM");
}

// The notice reaches the socket NOTIFY_SOCKET names, as a path or as an
// abstract name ("@..."); without one nothing is sent.
TEST(ServiceManager, NotifiesTheSocketNamedInNotifySocket) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(plat::service_notify("READY=1"));
  const std::string name = kxtest::unique_name("kxnotify");
  for (const std::string& where : {"/tmp/" + name, "@" + name}) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, where.data(), where.size());
    if (where[0] == '@') address.sun_path[0] = '\0';
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size())),
              0);
    setenv("NOTIFY_SOCKET", where.c_str(), 1);
    EXPECT_TRUE(plat::service_notify("READY=1")) << where;
    std::array<char, 64> got{};
    EXPECT_EQ(recv(fd, got.data(), got.size() - 1, MSG_DONTWAIT), 7) << where;
    EXPECT_STREQ(got.data(), "READY=1");
    close(fd);
    if (where[0] == '/') unlink(where.c_str());
  }
  unsetenv("NOTIFY_SOCKET");
}

// Programs that load a library by name report the loader's own words when
// the file or one of its symbols is missing.
TEST(Libraries, FailuresCarryTheLoadersTextNamingWhatIsMissing) {
  EXPECT_EQ(plat::library_load("libkx-no-such-library.so"), nullptr);
  EXPECT_NE(std::string(plat::library_error()).find("libkx-no-such-library.so"), std::string::npos);
  EXPECT_STREQ(plat::library_error(), "");  // read once

  void* c = plat::library_load("libc.so.6");
  ASSERT_NE(c, nullptr) << plat::library_error();
  EXPECT_NE(plat::library_symbol(c, "getpid"), nullptr);
  EXPECT_EQ(plat::library_symbol(c, "kx_no_such_symbol"), nullptr);
  EXPECT_NE(std::string(plat::library_error()).find("kx_no_such_symbol"), std::string::npos);
}

// The longest period a channel may ask for (INT32_MAX ms, some 24 days) is
// kept whole: seconds and nanoseconds, nothing wrapped or cut.
TEST(Timers, TheLongestPeriodIsKeptAsAsked) {
  constexpr uint32_t kLongestMs = 2147483647u;
  const int timer = plat::timer_create(kLongestMs);
  ASSERT_GE(timer, 0);
  itimerspec spec{};
  ASSERT_EQ(timerfd_gettime(timer, &spec), 0);
  EXPECT_EQ(spec.it_interval.tv_sec, static_cast<time_t>(kLongestMs / 1000));
  EXPECT_EQ(spec.it_interval.tv_nsec, static_cast<long>(kLongestMs % 1000) * 1000000L);
  EXPECT_GT(spec.it_value.tv_sec, static_cast<time_t>(kLongestMs / 1000) - 60);
  plat::timer_close(timer);
}

TEST(Timers, PeriodicTimerBecomesReadable) {
  int timer = plat::timer_create(5);
  ASSERT_GE(timer, 0);
  std::array<int, 1> fds{timer};
  std::array<bool, 1> ready{};
  EXPECT_EQ(plat::wait_readable(fds, ready, 2000), 1);
  EXPECT_TRUE(ready[0]);
  EXPECT_GE(plat::timer_consume(timer), 1u);
  plat::timer_close(timer);
}

// A paused timer neither expires nor wakes anybody, and takes up its old
// schedule again when resumed; only running timers pause, once.
TEST(Timers, APausedTimerStaysQuietAndResumesItsSchedule) {
  const int timer = plat::timer_create(20);
  ASSERT_GE(timer, 0);
  std::array<int, 1> fds{timer};
  std::array<bool, 1> ready{};
  ASSERT_EQ(plat::wait_readable(fds, ready, 2000), 1);
  plat::timer_consume(timer);
  ASSERT_TRUE(plat::timer_pause(timer));
  EXPECT_FALSE(plat::timer_pause(timer));
  // 400 ms are 20 periods: had the pause counted them, they would all be
  // waiting; a busy machine may let one or two more pass before the read.
  EXPECT_EQ(plat::wait_readable(fds, ready, 400), 0) << "expired while paused";
  ASSERT_TRUE(plat::timer_resume(timer));
  EXPECT_FALSE(plat::timer_resume(timer));
  ASSERT_EQ(plat::wait_readable(fds, ready, 2000), 1);
  EXPECT_LT(plat::timer_consume(timer), 20u) << "the pause counted as expirations";
  EXPECT_EQ(plat::wait_readable(fds, ready, 2000), 1) << "not periodic after the pause";
  plat::timer_close(timer);
  EXPECT_FALSE(plat::timer_pause(-1));
  EXPECT_FALSE(plat::timer_resume(timer));
}

}  // namespace

namespace {

TEST(Hosts, BroadcastAddressOfAnInterfaceAddress) {
  auto ip = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  struct Case {
    const char *address, *netmask, *given, *broadcast;  // given "0.0.0.0": none reported
  };
  const Case cases[] = {
      {"10.50.0.1", "255.255.255.0", "10.50.0.255", "10.50.0.255"},  // brd +
      {"10.50.0.1", "255.255.255.0", "10.50.0.1", "10.50.0.255"},    // no brd: the address itself
      {"10.50.0.1", "255.255.255.0", "0.0.0.0", "10.50.0.255"},
      {"10.50.0.1", "255.255.0.0", "10.50.0.1", "10.50.255.255"},
      {"10.50.0.5", "255.255.255.252", "10.50.0.5", "10.50.0.7"},    // /30
      {"10.50.0.1", "255.255.255.0", "10.50.0.9", "10.50.0.9"},      // brd as given
      {"10.50.0.1", "255.255.255.254", "10.50.0.1", "0.0.0.0"},      // /31: none
      {"10.50.0.1", "255.255.255.255", "10.50.0.1", "0.0.0.0"},      // /32: nobody else
      {"10.50.0.1", "255.0.255.0", "10.50.0.1", "0.0.0.0"},          // not a prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::ipv4_broadcast_of(ip(c.address), ip(c.netmask), ip(c.given)), ip(c.broadcast))
        << c.address << " " << c.netmask << " " << c.given;
  }
}

// Until a question gives the answer wanted, at most 2 s: the view learns of
// a change when its watching thread has woken, a moment after the kernel.
template <typename Question>
bool becomes_true(Question question) {
  for (int waited = 0; waited < 2000; waited += 5) {
    if (question()) return true;
    plat::sleep_ms(5);
  }
  return false;
}

// An address added to or removed from an interface is known at once, though
// the machine's addresses are read from a cached view.
TEST(Hosts, AddressesFollowChangesOfTheInterfaces) {
  if (!kxtest::can_make_namespaces()) GTEST_SKIP() << "needs root and a machine that allows network namespaces";
  auto child = kxtest::Child::fork_function([] {
    if (unshare(CLONE_NEWNET) != 0) return 10;
    const char* path = std::getenv("PATH");
    setenv("PATH", ("/usr/sbin:/sbin:" + std::string(path ? path : "/usr/bin:/bin")).c_str(), 1);
    if (std::system("ip link add kxveth0 type veth peer name kxveth1 && ip link set kxveth0 up") != 0) return 11;
    if (plat::host_is_this_machine("10.213.0.1")) return 1;  // the view is read now
    if (std::system("ip addr add 10.213.0.1/24 dev kxveth0") != 0) return 12;
    if (!becomes_true([] { return plat::host_is_this_machine("10.213.0.1"); })) return 2;
    if (std::system("ip addr del 10.213.0.1/24 dev kxveth0") != 0) return 13;
    if (!becomes_true([] { return !plat::host_is_this_machine("10.213.0.1"); })) return 3;
    return 0;
  });
  EXPECT_EQ(child.wait_exit(kxtest::patient_ms(20000)), 0);
}

}  // namespace
