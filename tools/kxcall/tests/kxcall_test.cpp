// SPDX-License-Identifier: MIT
// The kxcall client as people and scripts use it: real listeners with real
// relays, sends from the program and from the library, exit codes.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "inbox.h"
#include "kxcall.h"
#include "locales.h"
#include "mailslot.h"
#include "platform.h"
#include "program_run.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

using kxtest::Child;

constexpr int kListenChannel = 200;
constexpr int kStalledChannel = 201;
constexpr int kRawChannel = 202;
constexpr int kConfirmedChannel = 203;
constexpr int kConfirmReplyChannel = 204;
constexpr int kNoListenerChannel = 205;
constexpr int kSilentChannel = 206;
constexpr int kSilentReplyChannel = 207;
constexpr int kTermChannel = 208;
constexpr int kIntChannel = 210;
constexpr int kHupChannel = 211;
constexpr int kClosedOutputChannel = 212;
constexpr int kInterruptedChannel = 213;
constexpr int kInterruptedReplyChannel = 214;
constexpr int kLoadedChannel = 215;
constexpr int kEscapedChannel = 216;
constexpr int kAutoConfirmedChannel = 217;
constexpr int kRetriedChannel = 219;  // no relay: the send retries its opening
constexpr int kRetryReplyChannel = 220;
constexpr int kFullOutputChannel = 221;
constexpr int kReopenedChannel = 222;
constexpr int kHeldChannel = 223;
constexpr int kUnreadInputChannel = 224;  // an inbox that takes what is sent from standard input

// Exit codes that kxcall documents in its --help.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSendFailed = 4;
constexpr int kExitNoConfirmation = 5;
constexpr int kExitInterrupted = 128 + SIGINT;
constexpr int kExitClosedOutput = 128 + SIGPIPE;

std::string Program() { return kxtest::bin_dir() + "/kxcall"; }

std::vector<std::string> Command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), Program());
  return arguments;
}

// Runs kxcall with its standard error joined to standard output.
Child SpawnJoined(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", Program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Child::spawn(argv);
}

// Everything a child writes until it ends.
std::string AllOutput(Child& child) {
  std::string output;
  while (auto line = child.read_line(kxtest::patient_ms(10000))) output += *line + "\n";
  return output;
}

bool IsClockTime(const std::string& text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// What a listener prints after the time for a message from this machine.
std::string FromThisMachine(const std::string& size_and_body) {
  return " " + kxtest::ThisAddressText() + " " + kxtest::ThisHostName() + " " + size_and_body;
}

// A listener on a channel, ready once its relay has its window.
struct Listener {
  Child child;
  pid_t relay = -1;
};

Listener StartListener(int channel, std::vector<std::string> options = {},
                       const std::vector<std::string>& env = {}) {
  options.insert(options.begin(), {"listen", "--interval=10"});
  options.push_back(std::to_string(channel));
  Listener listener{Child::spawn(Command(options), env)};
  listener.relay = kxtest::WaitForRelay(channel);
  return listener;
}

void ExpectLine(Child& listener, const std::string& size_and_body) {
  const auto line = listener.read_line(kxtest::patient_ms(5000));
  ASSERT_TRUE(line.has_value()) << "nothing printed for " << size_and_body;
  EXPECT_TRUE(line->size() > 8 && IsClockTime(line->substr(0, 8))) << *line;
  EXPECT_EQ(line->substr(std::min<std::size_t>(8, line->size())), FromThisMachine(size_and_body));
}

class KxcallTool : public testing::Test {
 protected:
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;  // also ends relays of listeners a failure left behind
};

TEST_F(KxcallTool, ListenPrintsOneLinePerMessageInOrder) {
  Listener listener = StartListener(kListenChannel);
  ASSERT_GT(listener.relay, 0);

  auto sender = Child::spawn(Command({"send", std::to_string(kListenChannel), "hello"}));
  EXPECT_EQ(sender.wait_exit(kxtest::patient_ms(10000)), 0);
  ExpectLine(listener.child, "5 hello");

  // A burst from the library: one line each, in order; control bytes and the
  // backslash escaped so that a message stays one line.
  for (int i = 0; i < 20; ++i) {
    const std::string body = "burst " + std::to_string(i);
    ASSERT_EQ(KXSendData(nullptr, kListenChannel, body.c_str(), 0), 0);
  }
  ASSERT_EQ(KXSendData(nullptr, kListenChannel, "a\nb\\c\td\x01", 0), 0);
  for (int i = 0; i < 20; ++i) ExpectLine(listener.child, (i < 10 ? "7 burst " : "8 burst ") + std::to_string(i));
  ExpectLine(listener.child, "8 a\\nb\\\\c\\td\\x01");
}

// What a listener prints of received text in the user's locale: in UTF-8
// text stays text, and every control, C1 ones included, every character
// that reorders or hides text, and every byte that is not UTF-8 is escaped;
// in another character set what is printable text of it shows as it is.
TEST_F(KxcallTool, ListenShowsTextAsTheLocaleHasIt) {
  struct Case {
    std::string locale;   // LC_ALL
    std::string source;   // for a locale the test makes: its source and character map
    std::string charmap;
    std::string body;
    std::string shown;    // size and body as printed
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", "", "", "caf\xc3\xa9 \xc2\x9a\x9b[2J\x1b]0;t\x07", "18 caf\xc3\xa9 \\u009a\\x9b[2J\\x1b]0;t\\x07"},
      // A right-to-left override would show "txt.exe" as "exe.txt"; zero
      // width and separator characters hide where a text breaks.
      {"C.UTF-8", "", "", "evil\xe2\x80\xaetxt.exe a\xe2\x80\x8b" "b\xe2\x80\xa8", "23 evil\\u202etxt.exe a\\u200bb\\u2028"},
      {"C", "", "", "caf\xc3\xa9 \xc4\x9b", "8 caf\\xc3\\xa9 \\xc4\\x9b"},
      {"ja_JP.EUC-JP", "ja_JP", "EUC-JP", "\xa4\xa2\xb4\xc1 \x9b[2J \xa4", "11 \xa4\xa2\xb4\xc1 \\x9b[2J \\xa4"},
      {"en_US.ISO-8859-1", "en_US", "ISO-8859-1", "caf\xe9 \x85\x9b", "7 caf\xe9 \\x85\\x9b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    std::vector<std::string> env = {"LC_ALL=" + c.locale};
    if (!c.source.empty()) {
      std::string why;
      const std::string path = kxtest::made_locale_path(c.source, c.charmap, &why);
      if (path.empty()) {
        ADD_FAILURE() << "cannot make the locale " << c.locale << ": " << why << " (scripts/setup.sh installs it)";
        continue;
      }
      env.push_back("LOCPATH=" + path);
    }
    Listener listener = StartListener(kEscapedChannel, {}, env);
    ASSERT_GT(listener.relay, 0);
    ASSERT_EQ(KXSendData(nullptr, kEscapedChannel, c.body.data(), static_cast<int32_t>(c.body.size())), 0);
    ExpectLine(listener.child, c.shown);
    listener.child.signal(SIGTERM);
    EXPECT_EQ(listener.child.wait_exit(kxtest::patient_ms(10000)), 0);
    EXPECT_EQ(kxtest::wait_pid_exit(listener.relay, kxtest::patient_ms(10000)), 0);
  }
}

// Notifications pile up while a listener is held up (a slow terminal, a full
// pipe): each one it takes stands for a message, so it reads once for each.
// Only the relay may write the listener's library inbox, so the messages
// travel through it while the listener stands still.
TEST_F(KxcallTool, HeldUpListenerReadsOnceForEveryNotification) {
  Listener listener = StartListener(kStalledChannel);
  ASSERT_GT(listener.relay, 0);
  listener.child.signal(SIGSTOP);
  for (const char* body : {"first", "second"}) ASSERT_EQ(KXSendData(nullptr, kStalledChannel, body, 0), 0);
  listener.child.signal(SIGCONT);
  ExpectLine(listener.child, "5 first");
  ExpectLine(listener.child, "6 second");
}

TEST_F(KxcallTool, RawWritesTheBodiesUnchanged) {
  Listener listener = StartListener(kRawChannel, {"-r"});
  ASSERT_GT(listener.relay, 0);
  const std::string with_zero("t\0wo\n", 5);
  ASSERT_EQ(KXSendData(nullptr, kRawChannel, "one\n", 0), 0);
  ASSERT_EQ(KXSendData(nullptr, kRawChannel, with_zero.data(), static_cast<int32_t>(with_zero.size())), 0);
  EXPECT_EQ(listener.child.read_line(kxtest::patient_ms(5000)), "one");
  EXPECT_EQ(listener.child.read_line(kxtest::patient_ms(5000)), std::string("t\0wo", 4));
}

TEST_F(KxcallTool, ConfirmedSendReportsTheConfirmation) {
  Listener listener = StartListener(kConfirmedChannel);
  ASSERT_GT(listener.relay, 0);
  auto sender = Child::spawn(Command({"send", "--confirm", std::to_string(kConfirmReplyChannel),
                                      std::to_string(kConfirmedChannel), "hi"}));
  const auto report = sender.read_line(kxtest::patient_ms(10000));
  EXPECT_EQ(sender.wait_exit(kxtest::patient_ms(10000)), 0);
  ExpectLine(listener.child, "2 hi");
  ASSERT_TRUE(report.has_value());
  const std::string expected = "confirmed by " + kxtest::ThisHostName() + " (" +
                               kxtest::ThisAddressText() + ") at ";
  EXPECT_EQ(report->substr(0, expected.size()), expected);
  EXPECT_TRUE(IsClockTime(report->substr(std::min(expected.size(), report->size())))) << *report;
  // The sender has closed its confirmation channel and ended its relay.
  EXPECT_TRUE(kxtest::WaitForRelayGone(kConfirmReplyChannel));
}

// Two senders that confirm at once with --confirm auto each get a channel of
// their own, and both confirmations arrive.
TEST_F(KxcallTool, AutomaticConfirmationChannelsDoNotCollide) {
  Listener listener = StartListener(kAutoConfirmedChannel);
  ASSERT_GT(listener.relay, 0);
  auto first = SpawnJoined({"send", "--confirm", "auto", std::to_string(kAutoConfirmedChannel), "one"});
  auto second = SpawnJoined({"send", "-c", "auto", std::to_string(kAutoConfirmedChannel), "two"});
  const std::string first_output = AllOutput(first);
  const std::string second_output = AllOutput(second);
  EXPECT_EQ(first.wait_exit(kxtest::patient_ms(10000)), 0) << first_output;
  EXPECT_EQ(second.wait_exit(kxtest::patient_ms(10000)), 0) << second_output;
  EXPECT_EQ(first_output.rfind("confirmed by ", 0), 0u) << first_output;
  EXPECT_EQ(second_output.rfind("confirmed by ", 0), 0u) << second_output;
}

TEST_F(KxcallTool, FailedSendsHaveTheirOwnExitCodes) {
  // Nobody listens on one channel; on the other an inbox takes the message
  // but nobody ever confirms it.
  kxtest::RelayInbox silent(kSilentChannel);
  ASSERT_TRUE(silent.ok());
  auto no_listener = SpawnJoined({"send", std::to_string(kNoListenerChannel), "x"});
  auto unconfirmed = SpawnJoined({"send", "--confirm", std::to_string(kSilentReplyChannel),
                                  "--timeout", "1", std::to_string(kSilentChannel), "x"});

  auto unresolved = SpawnJoined({"send", "--host", "no-such-host.invalid", "200", "x"});

  const std::string no_listener_output = AllOutput(no_listener);
  EXPECT_EQ(no_listener.wait_exit(kxtest::patient_ms(10000)), kExitSendFailed) << no_listener_output;
  EXPECT_NE(no_listener_output.find("no relay serves it on this machine"), std::string::npos)
      << no_listener_output;
  const std::string unresolved_output = AllOutput(unresolved);
  EXPECT_EQ(unresolved.wait_exit(kxtest::patient_ms(10000)), kExitSendFailed) << unresolved_output;
  EXPECT_NE(unresolved_output.find("does not resolve"), std::string::npos) << unresolved_output;

  const std::string unconfirmed_output = AllOutput(unconfirmed);
  EXPECT_EQ(unconfirmed.wait_exit(kxtest::patient_ms(10000)), kExitNoConfirmation) << unconfirmed_output;
  const auto message = silent.Take();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(kxtest::Message{*message}.ConfirmChannel(), kSilentReplyChannel);
  EXPECT_EQ(kxtest::Message{*message}.Body(), "x");
  EXPECT_TRUE(kxtest::WaitForRelayGone(kSilentReplyChannel));
}

TEST_F(KxcallTool, BadArgumentsExitWithUsageCode) {
  struct Case {
    std::vector<std::string> arguments;
    std::string named;  // what the message must name
  };
  const std::vector<Case> cases = {
      {{}, "missing command"},
      {{"bogus"}, "'bogus'"},
      {{"listen"}, "missing CHANNEL"},
      {{"listen", "0"}, "'0'"},
      {{"listen", "256"}, "'256'"},
      {{"listen", "2x"}, "'2x'"},
      {{"listen", "200", "201"}, "'201'"},
      {{"listen", "--interval", "0", "200"}, "'0'"},
      {{"listen", "--interval=abc", "200"}, "'abc'"},
      {{"listen", "-i"}, "'-i'"},
      {{"listen", "--interval"}, "'--interval'"},
      {{"listen", "--host", "a", "200"}, "'--host'"},
      {{"listen", "--raw=yes", "200"}, "'--raw' takes no value"},
      {{"listen", "-rx", "200"}, "'-x'"},
      {{"send", "200"}, "missing CHANNEL or TEXT"},
      // A receiver drops a message without a body: it could never arrive.
      {{"send", "200", ""}, "the message is empty: a receiver drops a message without a body"},
      {{"send", "--confirm", "0", "200", "x"}, "'0'"},
      {{"send", "--confirm", "soon", "200", "x"}, "'soon'"},
      {{"send", "--timeout", "0", "200", "x"}, "'0'"},
      {{"send", "--wait-all", "2", "200", "x"}, "needs --confirm"},  // nothing to wait for
      {{"send", "--confirm", "201", "--wait-all", "0", "200", "x"}, "'0'"},
      {{"hosts", "--timeout", "0"}, "'0'"},
      {{"hosts", "200"}, "200"},
      {{"key"}, "not a key command"},
      {{"key", "old"}, "'old'"},
      {{"key", "new", "--id", "0", "/tmp/kx-unwritten.key"}, "'0'"},
      {{"key", "new", "--id=256", "/tmp/kx-unwritten.key"}, "'256'"},
      {{"key", "new", "/tmp/kx-unwritten.key", "again"}, "'again'"},
      {{"key", "new", "--raw", "/tmp/kx-unwritten.key"}, "'--raw'"},
      {{"send", "-c", "200", "-H", "*", "200", "x"}, "must not be the channel"},
      {{"send", "--host", "", "200", "x"}, "--host"},
      {{"send", "--raw", "200", "x"}, "'--raw'"},
      // Its own message would be taken for the confirmation.
      {{"send", "--confirm", "200", "200", "x"}, "must not be the channel"},
      {{"send", "-c", "200", "-H", "localhost", "200", "x"}, "must not be the channel"},
      {{"send", "--host", "127.0.0.1", "200", std::string(321, 'x')}, "too long"},
      {{"send", "200", std::string(60001, 'x')}, "too long"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
    SCOPED_TRACE(shown);
    auto run = SpawnJoined(c.arguments);
    const std::string output = AllOutput(run);
    EXPECT_EQ(run.wait_exit(kxtest::patient_ms(5000)), kExitUsage) << output;
    EXPECT_EQ(output.rfind("kxcall: ", 0), 0u) << output;
    EXPECT_NE(output.find(c.named), std::string::npos) << output;
  }
  EXPECT_TRUE(kxtest::ChildProcesses().empty()) << "a refused command started something";

  auto help = Child::spawn(Command({"--help"}));
  EXPECT_EQ(help.read_line(5000).value_or("").rfind("usage: kxcall", 0), 0u);
  EXPECT_EQ(help.wait_exit(kxtest::patient_ms(5000)), 0);
}

// key new: one key line in the text form the service reads, 32 fresh random
// bytes each time, a file that its owner alone reads, never over one that
// is there already.
TEST_F(KxcallTool, KeyNewWritesAFreshKeyFileAndNeverOverwritesOne) {
  char dir[] = "/tmp/kxcall-key-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string existing = std::string(dir) + "/in-use.key";
  {
    std::FILE* f = std::fopen(existing.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kxlan1 3 kept\n", f);
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> arguments;  // after "key new"
    std::string file;
    int exit_code;
    std::string line_start;  // of the file afterwards
  };
  const std::vector<Case> cases = {
      {{std::string(dir) + "/a.key"}, std::string(dir) + "/a.key", 0, "kxlan1 1 "},
      {{"--id", "7", std::string(dir) + "/b.key"}, std::string(dir) + "/b.key", 0, "kxlan1 7 "},
      {{std::string(dir) + "/c.key", "--id=255"}, std::string(dir) + "/c.key", 0, "kxlan1 255 "},
      {{existing}, existing, kExitFailure, "kxlan1 3 kept"},
      {{std::string(dir) + "/no-such-dir/d.key"}, "", kExitFailure, ""},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> arguments = {"key", "new"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto run = SpawnJoined(arguments);
    const std::string output = AllOutput(run);
    EXPECT_EQ(run.wait_exit(kxtest::patient_ms(5000)), c.exit_code) << output;
    if (c.exit_code != 0) {
      EXPECT_EQ(output.rfind("kxcall: ", 0), 0u) << output;
    }
    if (c.file.empty()) continue;
    std::FILE* f = std::fopen(c.file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[200] = "";
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string content(text, n);
    EXPECT_EQ(content.rfind(c.line_start, 0), 0u) << content;
    if (c.exit_code != 0) continue;
    struct stat st{};
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // One line: the prefix, 64 lowercase hex digits, a newline.
    const std::string hex = content.substr(c.line_start.size());
    ASSERT_EQ(hex.size(), 65u) << content;
    EXPECT_EQ(hex.back(), '\n');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 64u) << content;
    keys.push_back(hex);
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);
  const std::string remove = std::string("rm -rf ") + dir;
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

// SIGTERM and SIGHUP are a listener's ordinary end (0); Ctrl-C ends it as
// it ends other programs, by SIGINT (130 in the shell). Either way its relay
// ends first.
// A relay that is killed under a listener: the listener says so, opens its
// channel again with a new relay and prints what is sent to it afterwards.
TEST_F(KxcallTool, ListenerKeepsItsChannelWhenItsRelayIsKilled) {
  const std::string channel = std::to_string(kReopenedChannel);
  Child listener = SpawnJoined({"listen", "--interval=10", channel});
  const auto said = [&listener](const std::string& line) {
    const auto got = listener.read_line(kxtest::patient_ms(10000));
    EXPECT_EQ(got.value_or("(nothing)"), line);
  };
  said("kxcall: listening on channel " + channel);
  const pid_t first = kxtest::WaitForRelay(kReopenedChannel);
  ASSERT_GT(first, 0);

  // Stopped first, so that the message waits in the relay inbox when the
  // relay dies: its successor delivers it.
  ::kill(first, SIGSTOP);
  ASSERT_EQ(KXSendData(nullptr, kReopenedChannel, "queued", 0), 0);
  kxtest::kill_and_reap(first);
  said("kxcall: the relay of channel " + channel + " ended; a new one serves the channel");
  ExpectLine(listener, "6 queued");
  const pid_t second = kxtest::WaitForRelay(kReopenedChannel);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);

  ASSERT_EQ(KXSendData(nullptr, kReopenedChannel, "after", 0), 0);
  ExpectLine(listener, "5 after");
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait_exit(kxtest::patient_ms(5000)), 0);
  EXPECT_TRUE(kxtest::WaitForRelayGone(kReopenedChannel));
}

TEST_F(KxcallTool, ListenerThatCannotOpenItsChannelSaysWhy) {
  // Another process holds the channel's library inbox: it has the channel open.
  const int32_t held = plat::mailslot_create(("\\\\.\\mailslot\\PelmS" + std::to_string(kHeldChannel)).c_str());
  ASSERT_GT(held, 0);
  Child listener = SpawnJoined({"listen", std::to_string(kHeldChannel)});
  const std::string output = AllOutput(listener);
  EXPECT_EQ(listener.wait_exit(kxtest::patient_ms(5000)), 3) << output;
  EXPECT_EQ(output, "kxcall: channel " + std::to_string(kHeldChannel) + " cannot be opened: " +
                        std::strerror(EADDRINUSE) +
                        " (it is open in another process, or another user holds it)\n");
  plat::mailslot_close(held);
}

TEST_F(KxcallTool, ListenerEndsOnSignalAndEndsItsRelay) {
  struct Case {
    int signal;
    int channel;
    int exit_code;
  };
  for (const Case c : {Case{SIGTERM, kTermChannel, 0}, Case{SIGINT, kIntChannel, kExitInterrupted},
                       Case{SIGHUP, kHupChannel, 0}}) {
    SCOPED_TRACE(c.signal);
    Listener listener = StartListener(c.channel);
    ASSERT_GT(listener.relay, 0);
    listener.child.signal(c.signal);
    EXPECT_EQ(listener.child.wait_exit(kxtest::patient_ms(5000)), c.exit_code);
    EXPECT_EQ(kxtest::wait_pid_exit(listener.relay, kxtest::patient_ms(5000)), 0);
    EXPECT_TRUE(kxtest::WaitForRelayGone(c.channel, 0));
  }
}

// Under any load the listener reads as it goes and still ends, with its
// relay, as soon as it is told to: here a flood of messages at the shortest
// interval, and other processes posting clicks to its window without pause,
// more than it can ever take.
TEST_F(KxcallTool, LoadedListenerReadsAsItGoesAndEndsOnSignalAtOnce) {
  auto listener = Child::spawn(Command({"listen", "--interval", "1", std::to_string(kLoadedChannel)}));
  const pid_t relay = kxtest::WaitForRelay(kLoadedChannel);
  ASSERT_GT(relay, 0);
  const std::string title =
      "kxcall " + std::to_string(kLoadedChannel) + "/" + std::to_string(listener.pid());
  const plat::WindowHandle window = plat::window_find(title.c_str());
  ASSERT_NE(window, 0);
  std::vector<Child> load;
  for (int s = 0; s < 3; ++s) {
    load.push_back(Child::fork_function([window, s] {
      for (int32_t i = 0;; ++i) plat::window_post(window, plat::kMsgRButtonDown, s, i & 0x7FFF);
      return 0;
    }));
  }
  load.push_back(Child::fork_function([] {
    for (;;) KXSendData(nullptr, kLoadedChannel, "load", 0);
    return 0;
  }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(listener.read_line(kxtest::patient_ms(5000)).has_value()) << "line " << i << " never printed";
  }
  const int64_t start_us = plat::monotonic_us();
  listener.signal(SIGTERM);
  // Its output is drained meanwhile, so that a full pipe cannot hold it.
  while (plat::monotonic_us() - start_us < 3'000'000 && listener.read_line(100)) {
  }
  EXPECT_EQ(listener.wait_exit(kxtest::patient_ms(3000)), 0);
  EXPECT_LT(plat::monotonic_us() - start_us, 1'000'000) << "the bound is generous";
  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
}

// Whatever ends the client while it holds a channel, it ends that channel's
// relay first (a relay left behind would hold the channel for good), and it
// ends with the status that says what happened. Every step waits for an
// event; the time limits only bound a failure.
TEST_F(KxcallTool, ClientEndsItsRelayWhenItsOutputClosesOrItsWaitIsInterrupted) {
  // A reader that goes away after one line, as in `kxcall listen | head -1`:
  // the listener ends at once, quietly, as SIGPIPE ends other programs; it
  // learns of it from its output, without waiting for a write to fail.
  {
    const std::string errors = testing::TempDir() + "/kxcall-closed-output.err";
    auto pipeline = Child::spawn({"/bin/bash", "-c",
                                  "\"$0\" listen --interval 10 " + std::to_string(kClosedOutputChannel) +
                                      " 2>\"$1\" | head -n 1; echo \"listen ${PIPESTATUS[0]}\"",
                                  Program(), errors});
    const pid_t relay = kxtest::WaitForRelay(kClosedOutputChannel);
    ASSERT_GT(relay, 0);
    EXPECT_EQ(KXSendData(nullptr, kClosedOutputChannel, "one", 0), 0);
    const auto line = pipeline.read_line(kxtest::patient_ms(30000));
    EXPECT_TRUE(line.has_value() && line->ends_with(" 3 one")) << line.value_or("(nothing)");
    EXPECT_EQ(pipeline.read_line(kxtest::patient_ms(30000)), "listen " + std::to_string(kExitClosedOutput));
    EXPECT_EQ(pipeline.wait_exit(kxtest::patient_ms(30000)), 0);
    EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(10000)), 0);
    std::string said;
    if (FILE* f = std::fopen(errors.c_str(), "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) said.push_back(static_cast<char>(c));
      std::fclose(f);
    }
    EXPECT_EQ(said, "kxcall: listening on channel " + std::to_string(kClosedOutputChannel) + "\n");
  }

  // A listener whose output fails otherwise says so.
  {
    std::optional<kxtest::RunResult> run;
    std::thread listening([&run] {
      kxtest::RunSetup setup;
      setup.output_path = "/dev/full";
      run = kxtest::run_program(Command({"listen", "-i", "10", std::to_string(kFullOutputChannel)}), setup);
    });
    const pid_t relay = kxtest::WaitForRelay(kFullOutputChannel);
    EXPECT_GT(relay, 0);
    EXPECT_EQ(KXSendData(nullptr, kFullOutputChannel, "lost", 0), 0);
    listening.join();
    EXPECT_EQ(run->exit_code, kExitFailure);
    EXPECT_NE(run->error.find("kxcall: cannot write to standard output: No space left on device"), std::string::npos)
        << run->error;
    if (relay > 0) {
      EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(10000)), 0);
    }
  }

  // A confirmed send stopped while it waits: for a confirmation that never
  // comes (an inbox that takes the message and never answers), or while the
  // library still tries to open the inbox of a channel that nobody serves
  // (it would try for two seconds, then fail with 4).
  kxtest::RelayInbox silent(kInterruptedChannel);
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* wait;
    int channel;
    int reply_channel;
    int signal;
    int exit_code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"confirmation", kInterruptedChannel, kInterruptedReplyChannel, SIGINT, kExitInterrupted,
       "sent; stopped waiting for the confirmation"},
      {"confirmation", kInterruptedChannel, kInterruptedReplyChannel, SIGTERM, kExitNoConfirmation,
       "sent; stopped waiting for the confirmation"},
      {"retries", kRetriedChannel, kRetryReplyChannel, SIGINT, kExitInterrupted,
       "stopped before the message was handed over"},
      {"retries", kRetriedChannel, kRetryReplyChannel, SIGTERM, 128 + SIGTERM,
       "stopped before the message was handed over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wait) + " " + std::to_string(c.signal));
    auto sender = Child::spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", Program(), "send", "--confirm",
                                std::to_string(c.reply_channel), "--timeout", "60", std::to_string(c.channel), "x"});
    const pid_t reply_relay = kxtest::WaitForRelay(c.reply_channel, 30000);
    ASSERT_GT(reply_relay, 0);
    if (c.channel == kInterruptedChannel) {
      ASSERT_TRUE(silent.Take(30000).has_value());  // the message has gone out
    }
    sender.signal(c.signal);
    const std::string output = AllOutput(sender);
    EXPECT_EQ(sender.wait_exit(kxtest::patient_ms(30000)), c.exit_code) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_EQ(kxtest::wait_pid_exit(reply_relay, kxtest::patient_ms(10000)), 0);
  }
}

// A terminal whose other side wrote `written` and hung up: reads of it
// return those bytes, then fail with EIO. -1 when none could be made.
int HungUpTerminal(const std::string& written) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  const int terminal = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios raw{};
  if (terminal < 0 || tcgetattr(terminal, &raw) != 0) return -1;
  cfmakeraw(&raw);
  const bool wrote = tcsetattr(terminal, TCSANOW, &raw) == 0 &&
                     write(terminal, written.data(), written.size()) == static_cast<ssize_t>(written.size());
  close(terminal);
  if (!wrote) {
    close(master);
    return -1;
  }
  return master;
}

// What kxcall says of its own runs, apart from its arguments: output that
// cannot be written, standard input that is empty or cannot be read. A body
// that could not be read whole is not sent, not even the part that was.
TEST_F(KxcallTool, FailedOutputAndInputExitWithWhatTheySay) {
  kxtest::RelayInbox inbox(kUnreadInputChannel);
  ASSERT_TRUE(inbox.ok());
  const std::string to_inbox = std::to_string(kUnreadInputChannel);
  enum class Input { text, directory, closed, failing_after_data };
  struct Case {
    std::vector<std::string> arguments;
    Input from;
    std::string input;  // the text, or what comes before the failure
    std::string output_path;
    int exit_code;
    std::string error;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {{"--help"}, Input::text, "", "/dev/full", kExitFailure,
       "kxcall: cannot write to standard output: No space left on device\n"},
      {{"--version"}, Input::text, "", "/dev/full", kExitFailure,
       "kxcall: cannot write to standard output: No space left on device\n"},
      {{"send", std::to_string(kNoListenerChannel), "-"}, Input::text, "", "", kExitUsage,
       "kxcall: standard input is empty: a receiver drops a message without a body\n"},
      {{"--version"}, Input::text, "", "", 0, ""},
      {{"send", to_inbox, "-"}, Input::directory, "", "", kExitFailure,
       "kxcall: cannot read standard input: Is a directory\n"},
      {{"send", to_inbox, "-"}, Input::closed, "", "", kExitFailure,
       "kxcall: cannot read standard input: Bad file descriptor\n"},
      {{"send", "--confirm", "auto", to_inbox, "-"}, Input::failing_after_data, "the first half", "",
       kExitFailure, "kxcall: cannot read standard input: Input/output error\n"},
      {{"send", to_inbox, "-"}, Input::failing_after_data, "the first half", "", kExitFailure,
       "kxcall: cannot read standard input: Input/output error\n"},
      // The same inbox takes a body that could be read.
      {{"send", to_inbox, "-"}, Input::text, "read whole", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " < " + std::to_string(static_cast<int>(c.from)) +
                 " > " + c.output_path);
    kxtest::RunSetup setup;
    setup.input = c.input;
    setup.output_path = c.output_path;
    int descriptor = -1;
    if (c.from == Input::directory) descriptor = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c.from == Input::failing_after_data) descriptor = HungUpTerminal(c.input);
    if (c.from == Input::directory || c.from == Input::failing_after_data) {
      ASSERT_GE(descriptor, 0) << std::strerror(errno);
      setup.input_descriptor = descriptor;
    }
    if (c.from == Input::closed) setup.input_descriptor = kxtest::kClosedInput;
    const auto run = kxtest::run_program(Command(c.arguments), setup);
    if (descriptor >= 0) close(descriptor);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.error, c.error);
  }
  const auto sent = inbox.Take(0);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(kxtest::Message{*sent}.Body(), "read whole");
  EXPECT_TRUE(inbox.Empty()) << "a body that could not be read was sent";
  EXPECT_TRUE(kxtest::ChildProcesses().empty()) << "a refused message started something";
}

}  // namespace
