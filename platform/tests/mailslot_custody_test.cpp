// SPDX-License-Identifier: MIT
// Custody of the connections a reader holds: a reader killed at any moment
// leaves them in the custody pair, and a reader that adopts the same
// listener and pair goes on with them. The test process holds copies of the
// descriptors, as the application that made them does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <iostream>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "mailslot_test_util.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using namespace mailslot_test;

// A listener bound to an inbox name, made as the application makes it, and
// the custody pair.
struct Inherited {
  std::string name;
  int listener = -1;
  int custody[2] = {-1, -1};
  explicit Inherited(std::string_view prefix) : name(kxtest::unique_name(prefix)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string abstract = "kx-mailslot/";
    for (char c : name) abstract += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    abstract.copy(address.sun_path + 1, abstract.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
      ::close(listener);
      listener = -1;
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, custody) != 0) custody[0] = custody[1] = -1;
  }
  ~Inherited() {
    for (int fd : {listener, custody[0], custody[1]})
      if (fd >= 0) ::close(fd);
  }
  bool made() const { return listener >= 0 && custody[0] >= 0; }
  // Copies for an inbox of this process, which mailslot_close closes.
  int32_t adopt() const { return plat::mailslot_adopt(::dup(listener), ::dup(custody[0]), ::dup(custody[1])); }
};

// A reader in a process of its own, on the inherited descriptors (its
// copies, as forked): "read" answers "m TEXT" or "e ERROR".
std::unique_ptr<Agent> reader_process(const Inherited& inherited) {
  auto inbox = std::make_shared<int32_t>(-1);
  return std::make_unique<Agent>(
      [inbox, &inherited] { *inbox = plat::mailslot_adopt(inherited.listener, inherited.custody[0], inherited.custody[1]); },
      [inbox](const std::string&) {
        ReadResult r = read_message(*inbox);
        return r.ok ? "m " + r.data : "e " + std::to_string(r.error);
      });
}

void kill_reader(std::unique_ptr<Agent>& reader) {
  reader->child().signal(SIGKILL);
  EXPECT_EQ(reader->child().wait_exit(kxtest::patient_ms(10000)), 128 + SIGKILL);
  reader.reset();
}

// Each writer's messages, by the letter they start with, in the order read.
std::map<char, std::string> by_writer(const std::vector<std::string>& read) {
  std::map<char, std::string> out;
  for (const std::string& text : read) out[text[0]] += text + " ";
  return out;
}

// The reader is killed while it holds a kept connection whose message it
// looked at and left for its turn behind the backlog, then while it holds a
// stalled writer's connection and a kept one with an unread message. Each
// reader that adopts the pair after it reads everything once, each writer's
// messages in order.
TEST(InboxCustody, KilledReaderLeavesEveryHeldConnectionToTheNext) {
  const Inherited inherited("PlatCustody");
  ASSERT_TRUE(inherited.made());
  const std::unique_ptr<Agent> kept = writer_process(inherited.name);
  const std::unique_ptr<Agent> once = writer_process(inherited.name);
  ASSERT_TRUE(kept->ready() && once->ready());
  std::unique_ptr<Agent> reader = reader_process(inherited);
  ASSERT_TRUE(reader->ready());
  std::vector<std::string> read;
  auto read_one = [&] {
    const std::string answer = reader->ask("read");
    if (answer.starts_with("m ")) read.push_back(answer.substr(2));
    return answer;
  };

  // Two messages on the kept connection: its next ones carry send times.
  ASSERT_EQ(kept->ask("kept k1"), "ok");
  ASSERT_EQ(read_one(), "m k1");
  ASSERT_EQ(kept->ask("kept k2"), "ok");
  ASSERT_EQ(read_one(), "m k2");
  // k3 is sent after the reader last found the backlog empty: o1 goes first
  // and k3 stays on its connection.
  ASSERT_EQ(kept->ask("kept k3"), "ok");
  ASSERT_EQ(once->ask("once o1"), "ok");
  ASSERT_EQ(read_one(), "m o1");
  kill_reader(reader);

  reader = reader_process(inherited);
  ASSERT_TRUE(reader->ready());
  ASSERT_EQ(read_one(), "m k3");
  const int stalled = raw_connect(inherited.name);
  ASSERT_GE(stalled, 0);
  EXPECT_EQ(read_one(), "e " + std::to_string(plat::kErrorSemTimeout)) << "the stalled writer is held";
  ASSERT_EQ(kept->ask("kept k4"), "ok");  // unread on the kept connection
  kill_reader(reader);

  reader = reader_process(inherited);
  ASSERT_TRUE(reader->ready());
  ASSERT_TRUE(raw_send(stalled, "s1"));
  ::close(stalled);
  ASSERT_EQ(once->ask("once o2"), "ok");
  ASSERT_EQ(kept->ask("kept k5"), "ok");  // k4 unread: on a fresh connection
  while (read_one().starts_with("m ")) {
  }
  const std::map<char, std::string> expected{{'k', "k1 k2 k3 k4 k5 "}, {'o', "o1 o2 "}, {'s', "s1 "}};
  EXPECT_EQ(by_writer(read), expected);
  kill_reader(reader);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++n;
  if (dir != nullptr) closedir(dir);
  return n;
}

// A record made by hand: the payload and the descriptors.
bool send_record(int to, uint32_t magic, const std::vector<int>& fds) {
  const uint32_t payload[2] = {magic, static_cast<uint32_t>(fds.size())};
  std::vector<std::byte> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
  iovec part{const_cast<uint32_t*>(payload), sizeof payload};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(to, &header, MSG_NOSIGNAL) == sizeof payload;
}

// What a reader adopts from the records it finds: the newest only (a reader
// that died between two records leaves both), each connection once, and
// nothing that is not a connection; a record with more descriptors than a
// reader holds neither crashes nor leaks. Written by hand, as a reader that
// died would have left them.
TEST(InboxCustody, AdoptionTakesTheNewestRecordWhole) {
  constexpr uint32_t kMagic = 0x4B584331;
  enum class Record { older, newest_with_duplicate, not_a_connection, too_many, foreign_magic };
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::string expected;  // what the reader reads, in order
  };
  const std::vector<Case> cases = {
      {"no record", {}, "fresh "},
      {"older and newest", {Record::older, Record::newest_with_duplicate}, "b fresh "},
      {"a pipe among the connections", {Record::not_a_connection}, "b fresh "},
      {"more descriptors than a reader holds", {Record::too_many}, ""},
      {"another format", {Record::foreign_magic}, "fresh "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t descriptors_before = open_descriptors();
    {
      const Inherited inherited("PlatAdopt");
      ASSERT_TRUE(inherited.made());
      // Connections with a message each, accepted as a reader accepts them.
      auto accepted = [&](const std::string& text) {
        const int writer = raw_connect(inherited.name);
        EXPECT_TRUE(raw_send(writer, text));
        ::close(writer);
        return ::accept4(inherited.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      };
      std::vector<int> mine;  // the test's own copies, closed at the end
      for (Record record : c.records) {
        std::vector<int> fds;
        if (record == Record::older) {
          fds = {accepted("a")};
        } else if (record == Record::newest_with_duplicate || record == Record::not_a_connection ||
                   record == Record::foreign_magic) {
          const int b = accepted("b");
          fds = {b, b};
          if (record == Record::not_a_connection) {
            int pipe_ends[2];
            ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
            fds = {pipe_ends[0], b, pipe_ends[1]};
          }
        } else {
          for (int i = 0; i < 40; ++i) fds.push_back(accepted("t"));
        }
        ASSERT_TRUE(send_record(inherited.custody[0], record == Record::foreign_magic ? 0x1234 : kMagic, fds));
        mine.insert(mine.end(), fds.begin(), fds.end());
      }
      std::sort(mine.begin(), mine.end());
      mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
      for (int fd : mine) ::close(fd);
      if (c.records.empty() || c.records.back() != Record::too_many) {
        const int writer = raw_connect(inherited.name);  // waits in the backlog
        ASSERT_TRUE(raw_send(writer, "fresh"));
        ::close(writer);
      }
      const int32_t inbox = inherited.adopt();
      ASSERT_GT(inbox, 0);
      std::string order;
      int ts = 0;
      for (ReadResult r = read_message(inbox); r.ok; r = read_message(inbox)) {
        if (r.data == "t") {
          ++ts;
        } else {
          order += r.data + " ";
        }
      }
      EXPECT_EQ(order, c.expected);
      if (!c.records.empty() && c.records.back() == Record::too_many) {
        EXPECT_GT(ts, 0);
        EXPECT_LE(ts, 16) << "at most a reader's table";
      }
      EXPECT_TRUE(plat::mailslot_close(inbox));
    }
    EXPECT_EQ(open_descriptors(), descriptors_before) << "every descriptor closed";
  }
}

// Only a listening AF_UNIX SOCK_SEQPACKET socket becomes an inbox, and only
// with both ends of a custody pair or none.
TEST(InboxCustody, AdoptRefusesWhatIsNotAnInbox) {
  const Inherited inherited("PlatAdoptBad");
  ASSERT_TRUE(inherited.made());
  const int stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int unbound = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sa_family_t unix_family = AF_UNIX;  // bound to an address the kernel picks
  ASSERT_EQ(::bind(stream, reinterpret_cast<const sockaddr*>(&unix_family), sizeof unix_family), 0);
  ASSERT_EQ(::listen(stream, 1), 0);
  ASSERT_EQ(::listen(inet, 1), 0);
  struct Case {
    const char* what;
    int listener, send, take;
  };
  const Case cases[] = {
      {"stream listener", stream, -1, -1},   {"datagram socket", datagram, -1, -1},
      {"not listening", unbound, -1, -1},    {"internet socket", inet, -1, -1},
      {"no descriptor", -1, -1, -1},         {"one custody end", inherited.listener, inherited.custody[0], -1},
      {"custody of datagrams", inherited.listener, datagram, inherited.custody[1]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::mailslot_adopt(c.listener, c.send, c.take), -1) << c.what;
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter) << c.what;
  }
  for (int fd : {stream, datagram, unbound, inet}) ::close(fd);

  // Without custody: an inbox as any other, that sleeps on its listener.
  const int32_t inbox = plat::mailslot_adopt(::dup(inherited.listener), -1, -1);
  ASSERT_GT(inbox, 0);
  ASSERT_TRUE(write_message(local_path(inherited.name), bytes("plain")));
  const std::optional<int> arrival = plat::mailslot_arrival_descriptor(inbox);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(read_message(inbox).data, "plain");
  EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout);
  EXPECT_TRUE(plat::mailslot_arrival_descriptor(inbox));
  EXPECT_TRUE(plat::mailslot_close(inbox));
}

// A reader killed at random moments while a one-shot writer and a kept
// writer stream into its inbox: every reader after it adopts the pair.
// Nothing is read twice, each writer's messages come in order, and at most
// the message being moved at each kill is lost.
TEST(InboxCustody, ReadersKilledAtRandomLoseAtMostTheMessageBeingMoved) {
  constexpr int kPerWriter = 3000;
  constexpr int kKills = 20;
  const Inherited inherited("PlatCustodyRandom");
  ASSERT_TRUE(inherited.made());
  std::vector<kxtest::Child> writers;
  for (const bool keeps : {false, true}) {
    writers.push_back(kxtest::Child::fork_function([&inherited, keeps] {
      plat::MailslotTarget target;
      if (!plat::mailslot_resolve(local_path(inherited.name).c_str(), &target)) return 3;
      for (int i = 0; i < kPerWriter;) {
        const std::string text = std::string(keeps ? "k" : "o") + std::to_string(i);
        int32_t written = 0;
        const bool ok = keeps ? plat::mailslot_send_kept(inherited.name, bytes(text), &written)
                              : plat::mailslot_send_to(target, bytes(text), &written) == plat::MailslotSent::sent;
        if (ok) ++i;  // failed: not taken (the queue was full, or its reader died), sent again
      }
      return 0;
    }));
  }
  // A reader that reads on and tells each message at once.
  auto streaming_reader = [&inherited] {
    return kxtest::Child::fork_function([&inherited] {
      const int32_t inbox = plat::mailslot_adopt(inherited.listener, inherited.custody[0], inherited.custody[1]);
      if (inbox <= 0) return 3;
      kxtest::say("ready");
      for (;;) {
        ReadResult r = read_message(inbox, 64);
        if (r.ok) kxtest::say(r.data);
      }
    });
  };
  std::vector<std::string> read;
  auto collect = [&read](kxtest::Child& reader, int lines) {
    for (int n = 0; lines < 0 || n < lines; ++n) {
      std::optional<std::string> line = reader.read_line(lines < 0 ? 2000 : 10000);
      if (!line) return lines < 0;
      read.push_back(*line);
    }
    return true;
  };
  std::vector<std::optional<int>> exits(writers.size());
  auto writers_ended = [&writers, &exits] {
    std::size_t ended = 0;
    for (std::size_t w = 0; w < writers.size(); ++w) {
      if (!exits[w]) exits[w] = writers[w].wait_exit(0);
      if (exits[w]) ++ended;
    }
    return ended == writers.size();
  };
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < kKills; ++kill) {
    kxtest::Child reader = streaming_reader();
    ASSERT_TRUE(reader.wait_ready(10000));
    // Killed once it has read a few messages: somewhere in a read. Readers
    // that are quick against their writers may have read everything before
    // the last kills; a reader that finds nothing more is then no stall.
    const bool told = collect(reader, std::uniform_int_distribution<int>(1, 60)(random));
    reader.signal(SIGKILL);
    ASSERT_EQ(reader.wait_exit(kxtest::patient_ms(10000)), 128 + SIGKILL);
    collect(reader, -1);  // what it told before it died
    if (!told) {
      ASSERT_TRUE(writers_ended()) << "kill " << kill << ": the reader stopped telling while its writers wrote";
      break;
    }
  }
  // The last reader reads on until both writers have ended and nothing
  // waits any more.
  {
    const int32_t inbox = inherited.adopt();
    ASSERT_GT(inbox, 0);
    bool ended = false;
    for (;;) {
      ReadResult r = read_message(inbox, 64);
      if (r.ok) {
        read.push_back(r.data);
        continue;
      }
      ASSERT_EQ(r.error, plat::kErrorSemTimeout);
      if (ended) break;  // they had ended before this read
      ended = writers_ended();
      std::this_thread::yield();
    }
    for (const std::optional<int>& code : exits) EXPECT_EQ(code, 0);
    plat::mailslot_close(inbox);
  }
  int lost = 0, twice = 0;
  for (const char writer : {'o', 'k'}) {
    SCOPED_TRACE(writer);
    int next = 0;
    std::set<int> seen;
    for (const std::string& text : read) {
      if (text[0] != writer) continue;
      const int i = std::stoi(text.substr(1));
      if (!seen.insert(i).second) ++twice;
      EXPECT_GE(i, next) << "read after a later one";
      lost += i - next;
      next = std::max(next, i + 1);
    }
    lost += kPerWriter - next;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_LE(lost, kKills) << "of " << read.size() << " read";
  std::cout << "lost " << lost << " in " << kKills << " kills, " << read.size() << " read\n";
}

}  // namespace
