// SPDX-License-Identifier: MIT
// Local inboxes: names, lifetime, message boundaries, queue depth, reads that
// never wait.
#include <gtest/gtest.h>
#include <set>
#include <memory>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "deliveries.h"
#include "mailslot_test_util.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using namespace mailslot_test;

// An inbox created for one test and closed at its end.
class LocalInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = kxtest::unique_name("PlatInbox");
    path_ = local_path(name_);
    inbox_ = plat::mailslot_create(path_.c_str());
    ASSERT_GT(inbox_, 0);
  }
  void TearDown() override {
    if (inbox_ > 0) plat::mailslot_close(inbox_);
  }
  std::string name_;
  std::string path_;
  int32_t inbox_ = -1;
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

TEST_F(LocalInbox, NamesIgnoreLetterCase) {
  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(plat::mailslot_create(local_path(upper).c_str()), -1);
  EXPECT_EQ(plat::last_error(), plat::kErrorAlreadyExists);
  ASSERT_TRUE(write_message(local_path(upper), bytes("upper")));
  EXPECT_EQ(read_message(inbox_).data, "upper");
}

TEST(LocalInboxLifetime, NameIsMachineWideAndVanishesWithItsCreator) {
  std::string path = local_path(kxtest::unique_name("PlatOwner"));
  auto owner = kxtest::Child::fork_function([&] {
    if (plat::mailslot_create(path.c_str()) <= 0) return 1;
    kxtest::say("ready");
    pause();
    return 0;
  });
  ASSERT_TRUE(owner.wait_ready());
  EXPECT_EQ(plat::mailslot_create(path.c_str()), -1) << "another process holds the name";
  EXPECT_EQ(plat::last_error(), plat::kErrorAlreadyExists);
  EXPECT_TRUE(write_message(path, bytes("to the owner")));

  owner.signal(SIGKILL);
  ASSERT_TRUE(owner.wait_exit(kxtest::patient_ms(5000)).has_value());
  EXPECT_FALSE(write_message(path, bytes("to nobody")));
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
  int32_t again = plat::mailslot_create(path.c_str());
  EXPECT_GT(again, 0) << "nothing of the dead owner's inbox remains";
  plat::mailslot_close(again);
}

TEST_F(LocalInbox, BoundariesAndOrderOfMessagesOfAnySize) {
  constexpr std::array<std::size_t, 7> sizes = {1, 2, 121, 4096, 16385, 60076, plat::kMailslotLocalMax};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    ASSERT_TRUE(write_message(path_, bytes(pattern(sizes[i], static_cast<unsigned>(i))))) << sizes[i];
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ReadResult r = read_message(inbox_);
    ASSERT_TRUE(r.ok) << sizes[i];
    EXPECT_EQ(r.data, pattern(sizes[i], static_cast<unsigned>(i))) << sizes[i];
  }
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
}

TEST_F(LocalInbox, WritesBeyondTheLocalMaximumAreRefused) {
  int32_t writer = plat::mailslot_open(path_.c_str());
  ASSERT_GT(writer, 0);
  std::string big(plat::kMailslotLocalMax + 1, 'b');
  int32_t written = -1;
  EXPECT_FALSE(plat::mailslot_send(writer, bytes(big), &written));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  plat::mailslot_close(writer);
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
}

TEST_F(LocalInbox, ReadReportsNothingWaitsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ReadResult r = read_message(inbox_, 64);
    ASSERT_FALSE(r.ok);
    ASSERT_EQ(r.error, plat::kErrorSemTimeout);
  }
  // Generous bound: a read that waited would take at least a scheduler tick each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Many writers that connect and never send cannot block the inbox for good,
// and a writer whose stalled connection had to give way learns it when it
// finally writes: every write reported as done is read, and no other.
TEST_F(LocalInbox, ManyStalledWritersNeitherBlockTheInboxNorLoseSilently) {
  constexpr int kStalled = 24;  // more than the reader keeps aside
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(raw_connect(name_));
    ASSERT_GE(stalled.back(), 0);
  }
  ASSERT_TRUE(write_message(path_, bytes("behind them")));
  ReadResult first{};
  for (int attempt = 0; attempt < kStalled && !first.ok; ++attempt) first = read_message(inbox_);
  EXPECT_EQ(first.data, "behind them");

  std::multiset<std::string> reported;
  for (int i = 0; i < kStalled; ++i) {
    const std::string text = "late " + std::to_string(i);
    if (raw_send(stalled[i], text)) reported.insert(text);
    ::close(stalled[i]);
  }
  EXPECT_LT(reported.size(), static_cast<std::size_t>(kStalled)) << "someone had to give way";
  std::multiset<std::string> received;
  for (ReadResult r = read_message(inbox_); r.ok; r = read_message(inbox_)) received.insert(r.data);
  EXPECT_EQ(received, reported);
}

TEST_F(LocalInbox, OversizedMessageIsReportedAndRemoved) {
  ASSERT_TRUE(write_message(path_, bytes(std::string(200, 'o'))));
  ASSERT_TRUE(write_message(path_, bytes("next")));
  ReadResult small = read_message(inbox_, 100);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, plat::kErrorInsufficientBuffer);
  EXPECT_EQ(read_message(inbox_, 100).data, "next");
  EXPECT_EQ(read_message(inbox_, 100).error, plat::kErrorSemTimeout);
}

// A writer that has connected but not yet sent must neither make a read wait
// nor lose its message, and must not hold up the writers behind it.
TEST_F(LocalInbox, StalledWriterNeitherBlocksNorLoses) {
  const int stalled = raw_connect(name_);
  ASSERT_GE(stalled, 0);
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
  ASSERT_TRUE(write_message(path_, bytes("quick")));
  EXPECT_EQ(read_message(inbox_).data, "quick");

  ASSERT_TRUE(raw_send(stalled, "late"));
  ASSERT_TRUE(raw_send(stalled, "again"));
  ::close(stalled);
  EXPECT_EQ(read_message(inbox_).data, "late");
  EXPECT_EQ(read_message(inbox_).data, "again");

  const int32_t twice = plat::mailslot_open(path_.c_str());
  ASSERT_GT(twice, 0);
  int32_t written = 0;
  ASSERT_TRUE(plat::mailslot_send(twice, bytes("one"), &written));
  ASSERT_TRUE(plat::mailslot_send(twice, bytes("two"), &written)) << "a handle may write more than once";
  plat::mailslot_close(twice);
  EXPECT_EQ(read_message(inbox_).data, "one");
  EXPECT_EQ(read_message(inbox_).data, "two");

  int32_t silent = plat::mailslot_open(path_.c_str());
  ASSERT_GT(silent, 0);
  plat::mailslot_close(silent);  // opened, never wrote: nothing to deliver
  ASSERT_TRUE(write_message(path_, bytes("after")));
  EXPECT_EQ(read_message(inbox_).data, "after");
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
}

// Thousands of messages wait while nobody reads; the writers never block, and
// a full queue is reported at once instead of losing a message.
TEST_F(LocalInbox, QueueHoldsThousandsAndReportsWhenFull) {
  constexpr int kAtLeast = 3000;
  int queued = 0;
  auto start = std::chrono::steady_clock::now();
  while (queued < 10000) {
    std::string text = "m" + std::to_string(queued);
    if (!write_message(path_, bytes(text))) break;
    ++queued;
  }
  EXPECT_EQ(plat::last_error(), plat::kErrorBusy);
  ASSERT_GE(queued, kAtLeast);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "writers must not block";
  for (int i = 0; i < queued; ++i) {
    ReadResult r = read_message(inbox_, 64);
    ASSERT_TRUE(r.ok) << i;
    ASSERT_EQ(r.data, "m" + std::to_string(i));
  }
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
}

TEST_F(LocalInbox, UnknownHandlesAreRefused) {
  int32_t writer = plat::mailslot_open(path_.c_str());
  ASSERT_GT(writer, 0);
  int32_t closed = plat::mailslot_create(local_path(name_ + "closed").c_str());
  ASSERT_GT(closed, 0);
  ASSERT_TRUE(plat::mailslot_close(closed));
  std::array<std::byte, 8> buffer{};
  int32_t n = 0;
  for (int32_t handle : {0, -1, 1 << 30, closed, writer}) {
    EXPECT_FALSE(plat::mailslot_read(handle, buffer, &n)) << handle;
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle) << handle;
  }
  for (int32_t handle : {0, -1, closed, inbox_}) {
    EXPECT_FALSE(plat::mailslot_send(handle, bytes("x"), &n)) << handle;
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle) << handle;
  }
  for (int32_t handle : {0, -1, closed}) {
    EXPECT_FALSE(plat::mailslot_close(handle)) << handle;
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidHandle) << handle;
  }
  EXPECT_TRUE(plat::mailslot_close(writer));
}

// The arrival descriptor lets a reader sleep until a message comes, on a
// fresh connection, from a writer that was half-way, or on the service's
// kept connection; a connection that its writer ended is let go and leaves
// it quiet. With custody too, whose records hold the connections as well.
TEST(LocalInboxArrival, DescriptorTellsOfEveryArrivalAndQuietsWhenAllIsRead) {
  const auto readable = [](int fd) {
    std::array<int, 1> fds{fd};
    std::array<bool, 1> ready{};
    return plat::wait_readable(fds, ready, 0) == 1;
  };
  for (const bool custody : {false, true}) {
    SCOPED_TRACE(custody ? "custody" : "own inbox");
    const std::string name = kxtest::unique_name("Arrive");
    const std::string path = mailslot_test::local_path(name);
    plat::HeldInbox held{};
    int32_t inbox = -1;
    if (custody) {
      ASSERT_TRUE(plat::mailslot_hold(path.c_str(), &held));
      inbox = plat::mailslot_adopt(::dup(held.listener), ::dup(held.custody_send), ::dup(held.custody_take));
    } else {
      inbox = plat::mailslot_create(path.c_str());
    }
    ASSERT_GT(inbox, 0);
    // Asked again after each read, as a reader about to sleep asks.
    const auto quiet_after_reading = [&](const char* what) {
      EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout) << what;
      const std::optional<int> arrival = plat::mailslot_arrival_descriptor(inbox);
      ASSERT_TRUE(arrival) << what;
      EXPECT_FALSE(readable(*arrival)) << what;
    };
    const auto tells = [&](const char* what) {
      const std::optional<int> arrival = plat::mailslot_arrival_descriptor(inbox);
      ASSERT_TRUE(arrival) << what;
      EXPECT_TRUE(readable(*arrival)) << what;
    };

    quiet_after_reading("empty");
    ASSERT_TRUE(mailslot_test::write_message(path, mailslot_test::bytes("one")));
    tells("a one-shot write");
    EXPECT_EQ(read_message(inbox).data, "one");
    quiet_after_reading("its connection ended");

    const int writer = mailslot_test::raw_connect(name);  // connects, writes later
    ASSERT_GE(writer, 0);
    quiet_after_reading("a half-way writer");
    ASSERT_TRUE(mailslot_test::raw_send(writer, "two"));
    tells("the half-way writer's message");
    EXPECT_EQ(read_message(inbox).data, "two");
    ::close(writer);
    quiet_after_reading("the half-way writer ended");

    int64_t now = plat::monotonic_us();
    ASSERT_TRUE(plat::mailslot_deliver(name, mailslot_test::bytes("three"), now));
    EXPECT_EQ(read_message(inbox).data, "three");
    quiet_after_reading("the service keeps its connection");
    ASSERT_TRUE(plat::mailslot_deliver(name, mailslot_test::bytes("four"), now));
    tells("a message on the kept connection");
    EXPECT_EQ(read_message(inbox).data, "four");
    quiet_after_reading("the kept connection, all read");
    plat::mailslot_deliveries_release(now + 1'000'000, 0);
    tells("the kept connection ended");
    quiet_after_reading("the ended kept connection let go");

    plat::mailslot_close(inbox);
    EXPECT_FALSE(plat::mailslot_arrival_descriptor(inbox));
    if (custody) plat::mailslot_release(&held);
  }
}

// A writer that keeps its connection: every message arrives once, in the
// order written, whether its reader kept up or not, whether one-shot
// writers write beside it, and when the reader's end of the kept
// connection is gone (inbox closed and made again, or the connection let go
// by a reader whose table filled with stalled writers).
TEST(LocalInboxKeptWriter, EveryMessageArrivesInOrder) {
  enum class Op { kept, once, read, recreate, stall };
  struct Step {
    Op op;
    std::string text = {};
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"each read before the next write",
       {{Op::kept, "a"}, {Op::read, "a"}, {Op::kept, "b"}, {Op::read, "b"}, {Op::kept, "c"}, {Op::read, "c"}}},
      {"unread messages wait on connections of their own",
       {{Op::kept, "a"}, {Op::kept, "b"}, {Op::kept, "c"}, {Op::read, "a"}, {Op::kept, "d"}, {Op::read, "b"},
        {Op::read, "c"}, {Op::read, "d"}, {Op::kept, "e"}, {Op::read, "e"}}},
      {"beside a one-shot writer",
       {{Op::kept, "a"}, {Op::once, "x"}, {Op::kept, "b"}, {Op::read, "a"}, {Op::read, "x"}, {Op::read, "b"},
        {Op::once, "y"}, {Op::read, "y"}, {Op::kept, "c"}, {Op::read, "c"}}},
      {"inbox made again after its message was read",
       {{Op::kept, "a"}, {Op::read, "a"}, {Op::recreate}, {Op::kept, "b"}, {Op::read, "b"}}},
      {"inbox made again with its message unread",
       {{Op::kept, "a"}, {Op::recreate}, {Op::kept, "b"}, {Op::read, "b"}}},
      {"idle kept connection let go for stalled writers",
       {{Op::kept, "a"}, {Op::read, "a"}, {Op::stall}, {Op::kept, "b"}, {Op::read, "b"}, {Op::kept, "c"},
        {Op::read, "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = kxtest::unique_name("PlatKept");
    const std::string path = local_path(name);
    int32_t inbox = plat::mailslot_create(path.c_str());
    ASSERT_GT(inbox, 0);
    std::vector<int> stalled;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.text);
      int32_t written = 0;
      switch (step.op) {
        case Op::kept:
          EXPECT_TRUE(plat::mailslot_send_kept(name, bytes(step.text), &written));
          EXPECT_EQ(written, static_cast<int32_t>(step.text.size()));
          break;
        case Op::once:
          ASSERT_TRUE(write_message(path, bytes(step.text)));
          break;
        case Op::read:
          EXPECT_EQ(read_message(inbox).data, step.text);
          break;
        case Op::recreate:
          ASSERT_TRUE(plat::mailslot_close(inbox));
          inbox = plat::mailslot_create(path.c_str());
          ASSERT_GT(inbox, 0);
          break;
        case Op::stall:
          for (int i = 0; i < 24; ++i) {  // more than the reader keeps aside
            stalled.push_back(raw_connect(name));
            ASSERT_GE(stalled.back(), 0);
          }
          EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout);
          break;
      }
    }
    EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout) << "nothing more";
    for (int fd : stalled) ::close(fd);
    plat::mailslot_close(inbox);
  }
}

// Names that no inbox can have are refused, and a missing inbox is told as
// to any writer.
TEST(LocalInboxKeptWriter, RefusesWhatItCannotKeep) {
  int32_t written = 0;
  EXPECT_FALSE(plat::mailslot_send_kept(kxtest::unique_name("PlatKeptNone"), bytes("x"), &written));
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
  for (const std::string& bad : {std::string(), std::string(256, 'n')}) {
    EXPECT_FALSE(plat::mailslot_send_kept(bad, bytes("x"), &written)) << bad.size();
    EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  }

  const std::string name = kxtest::unique_name("PlatKeptBig");
  const int32_t inbox = plat::mailslot_create(local_path(name).c_str());
  ASSERT_GT(inbox, 0);
  EXPECT_FALSE(plat::mailslot_send_kept(name, bytes(std::string(plat::kMailslotLocalMax + 1, 'b')), &written));
  EXPECT_EQ(plat::last_error(), plat::kErrorInvalidParameter);
  ASSERT_TRUE(plat::mailslot_send_kept(name, bytes("kept"), &written));
  ASSERT_TRUE(plat::mailslot_close(inbox));
  EXPECT_FALSE(plat::mailslot_send_kept(name, bytes("x"), &written)) << "the inbox went away";
  EXPECT_EQ(plat::last_error(), plat::kErrorFileNotFound);
}

// A read takes the oldest waiting message across writers, by the moment it
// was written: a handle opened early holds no place in the queue, a reader
// that looked at an empty inbox has reserved none, and a kept connection's
// next message goes behind what others wrote before it.
// The network service's deliveries leave several messages unread on a
// connection that the reader takes from, and go on with fresh connections
// when it has no room: a reader that has fallen behind still reads them in
// the order delivered, the rest of an ended connection before the next one.
TEST_F(LocalInbox, DeliveriesKeepTheirOrderWhenTheReaderFallsBehind) {
  struct Case {
    const char* what;
    std::vector<int> delivered_then_read;  // pairs: deliver N, then read M
  };
  const std::vector<Case> cases = {
      {"one read, then far behind", {1, 1, 60, 60}},
      {"reads between the bursts", {1, 1, 40, 5, 40, 5, 40, 110}},
      {"behind from the first message", {50, 50}},
  };
  int64_t now = plat::monotonic_us();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sent = 0, read = 0;
    for (std::size_t i = 0; i + 1 < c.delivered_then_read.size(); i += 2) {
      for (int n = 0; n < c.delivered_then_read[i]; ++n, ++sent)
        ASSERT_TRUE(plat::mailslot_deliver(name_, bytes("message " + std::to_string(sent)), now)) << sent;
      for (int n = 0; n < c.delivered_then_read[i + 1]; ++n, ++read) {
        ReadResult r = read_message(inbox_);
        ASSERT_TRUE(r.ok) << "message " << read << ", error " << r.error;
        ASSERT_EQ(r.data, "message " + std::to_string(read));
      }
    }
    EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout) << "nothing more waits";
    now += 1'000'000;
    plat::mailslot_deliveries_release(now, 0);
  }
}

// The network service's kept connection carries several unread messages
// while one-shot writers write between them. Its messages are stamped with
// their send time once it has delivered twice; one sent before the reader
// last found the backlog empty goes before every connection there, one sent
// later goes after what waits there (in its connection's turn).
TEST(LocalInboxOrder, KeptMessagesByTheirSendTime) {
  enum class Op { deliver, once, read, read_small };
  struct Step {
    Op op;
    std::string text;  // what is written, or what the read must give
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // A look at the empty backlog after the delivered messages: the read of a
  // message without a stamp, or with a later one, makes it.
  const std::vector<Case> cases = {
      {"kept messages written before the reader's look go before later one-shot writes",
       {{Op::deliver, "k1"}, {Op::deliver, "k2"}, {Op::deliver, "k3"}, {Op::read, "k1"}, {Op::once, "o1"},
        {Op::once, "o2"}, {Op::read, "k2"}, {Op::read, "k3"}, {Op::read, "o1"}, {Op::read, "o2"}}},
      {"a kept message written after a one-shot write goes after it",
       {{Op::once, "o1"}, {Op::deliver, "k1"}, {Op::read, "o1"}, {Op::read, "k1"}, {Op::deliver, "k2"},
        {Op::read, "k2"}}},
      {"reads between the writes",
       {{Op::deliver, "k1"}, {Op::deliver, "k2"}, {Op::read, "k1"}, {Op::once, "o1"}, {Op::read, "k2"},
        {Op::deliver, "k3"}, {Op::deliver, "k4"}, {Op::read, "o1"}, {Op::read, "k3"}, {Op::once, "o2"},
        {Op::read, "k4"}, {Op::read, "o2"}}},
      {"too large for the read: reported and removed, taken first or in its turn",
       {{Op::deliver, "k1"}, {Op::deliver, "k2"}, {Op::read, "k1"}, {Op::read_small, "k2"},
        {Op::once, "o1"}, {Op::deliver, "k3"}, {Op::deliver, "k4"}, {Op::read, "o1"}, {Op::read_small, "k3"},
        {Op::read, "k4"}}},
      // Both written before the reader looked again: the backlog's goes
      // first, as the order that the reader can see.
      {"a one-shot write after an unseen kept message still goes first",
       {{Op::deliver, "k1"}, {Op::once, "o1"}, {Op::read, "o1"}, {Op::read, "k1"}}},
  };
  int64_t now = plat::monotonic_us();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = kxtest::unique_name("PlatStamps");
    const std::string path = local_path(name);
    const int32_t inbox = plat::mailslot_create(path.c_str());
    ASSERT_GT(inbox, 0);
    // Two messages taken from the connection: it is a kept one, and the
    // service leaves several unread messages on it.
    for (const char* first : {"w1", "w2"}) {
      ASSERT_TRUE(plat::mailslot_deliver(name, bytes(first), now));
      ASSERT_EQ(read_message(inbox).data, first);
    }
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.text);
      switch (step.op) {
        case Op::deliver:
          ASSERT_TRUE(plat::mailslot_deliver(name, bytes(step.text + " kept"), now));
          break;
        case Op::once:
          ASSERT_TRUE(write_message(path, bytes(step.text + " once")));
          break;
        case Op::read: {
          const std::string expected = step.text + (step.text[0] == 'k' ? " kept" : " once");
          EXPECT_EQ(read_message(inbox).data, expected);
          break;
        }
        case Op::read_small:
          EXPECT_EQ(read_message(inbox, 2).error, plat::kErrorInsufficientBuffer);
          break;
      }
    }
    EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout) << "nothing more";
    now += 1'000'000;
    plat::mailslot_deliveries_release(now, 0);
    plat::mailslot_close(inbox);
  }
}

// The message that a read took from one inbox's kept connection and has to
// hold back is kept for that inbox alone: another inbox read meanwhile gives
// its own messages, in order.
TEST(LocalInboxOrder, HeldBackMessageStaysWithItsInbox) {
  std::array<std::string, 2> names{kxtest::unique_name("PlatStashA"), kxtest::unique_name("PlatStashB")};
  std::array<int32_t, 2> inboxes{};
  int64_t now = plat::monotonic_us();
  for (std::size_t i = 0; i < 2; ++i) {
    inboxes[i] = plat::mailslot_create(local_path(names[i]).c_str());
    ASSERT_GT(inboxes[i], 0);
    for (const char* first : {"w1", "w2"}) {
      ASSERT_TRUE(plat::mailslot_deliver(names[i], bytes(first), now));
      ASSERT_EQ(read_message(inboxes[i]).data, first);
    }
  }
  // In both: a one-shot write, then a kept message, then another kept one.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(write_message(local_path(names[i]), bytes(names[i] + " once")));
    ASSERT_TRUE(plat::mailslot_deliver(names[i], bytes(names[i] + " k1"), now));
    ASSERT_TRUE(plat::mailslot_deliver(names[i], bytes(names[i] + " k2"), now));
  }
  for (const char* suffix : {" once", " k1", " k2"}) {
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(read_message(inboxes[i]).data, names[i] + suffix);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read_message(inboxes[i]).error, plat::kErrorSemTimeout);
    plat::mailslot_close(inboxes[i]);
  }
  plat::mailslot_deliveries_release(now + 1'000'000, 0);
}

TEST(LocalInboxOrder, OldestFirstAcrossWriters) {
  enum class Op { open1, open2, write1, write2, once, kept, read };
  struct Step {
    Op op;
    std::string text;  // what is written, or what the read must give
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two handles, the later one writes first",
       {{Op::open1, ""}, {Op::open2, ""}, {Op::write2, "first"}, {Op::write1, "second"},
        {Op::read, "first"}, {Op::read, "second"}}},
      {"a handle opened before an empty read and a one-shot write",
       {{Op::open1, ""}, {Op::read, ""}, {Op::once, "first"}, {Op::write1, "second"},
        {Op::read, "first"}, {Op::read, "second"}}},
      {"a kept connection, a one-shot write, the kept connection again",
       {{Op::kept, "k1"}, {Op::read, "k1"}, {Op::once, "first"}, {Op::kept, "second"},
        {Op::read, "first"}, {Op::read, "second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = kxtest::unique_name("PlatOrder");
    const std::string path = local_path(name);
    const int32_t inbox = plat::mailslot_create(path.c_str());
    ASSERT_GT(inbox, 0);
    std::array<int32_t, 2> handles{};
    int32_t written = 0;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::open1:
        case Op::open2:
          handles[step.op == Op::open1 ? 0 : 1] = plat::mailslot_open(path.c_str());
          ASSERT_GT(handles[step.op == Op::open1 ? 0 : 1], 0);
          break;
        case Op::write1:
        case Op::write2:
          ASSERT_TRUE(plat::mailslot_send(handles[step.op == Op::write1 ? 0 : 1], bytes(step.text), &written));
          break;
        case Op::once:
          ASSERT_TRUE(write_message(path, bytes(step.text)));
          break;
        case Op::kept:
          ASSERT_TRUE(plat::mailslot_send_kept(name, bytes(step.text), &written));
          break;
        case Op::read:
          if (step.text.empty()) {
            EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout);
          } else {
            EXPECT_EQ(read_message(inbox).data, step.text);
          }
          break;
      }
    }
    EXPECT_EQ(read_message(inbox).error, plat::kErrorSemTimeout) << "nothing more";
    for (int32_t handle : handles) {
      if (handle > 0) plat::mailslot_close(handle);
    }
    plat::mailslot_close(inbox);
  }
}

// A one-shot writer's connection that it ended after its only message was
// read holds nothing back: its writer's next connections are read as any
// other's. A kept writer (another process) has a message unread on its kept
// connection, so that its next one goes out on a fresh connection, while the
// one-shot writer's messages wait in the backlog: the kept message goes after
// those (a kept connection's next message goes after what waits in the
// backlog), and before its own writer's fresh connection.
TEST(LocalInboxOrder, ConnectionDoneWithHoldsNoNewerOneBack) {
  const std::string name = kxtest::unique_name("PlatDone");
  const int32_t inbox = plat::mailslot_create(local_path(name).c_str());
  ASSERT_GT(inbox, 0);
  const std::unique_ptr<Agent> kept = writer_process(name);
  const std::unique_ptr<Agent> once = writer_process(name);
  ASSERT_TRUE(kept->ready() && once->ready());
  ASSERT_EQ(kept->ask("kept K0"), "ok");
  EXPECT_EQ(read_message(inbox).data, "K0");
  ASSERT_EQ(once->ask("once O1"), "ok");
  EXPECT_EQ(read_message(inbox).data, "O1");
  for (const char* text : {"once O2", "once O3"}) ASSERT_EQ(once->ask(text), "ok");
  for (const char* text : {"kept K1", "kept K2"}) ASSERT_EQ(kept->ask(text), "ok");
  std::string order;
  for (ReadResult r = read_message(inbox); r.ok; r = read_message(inbox)) order += r.data + " ";
  EXPECT_EQ(order, "O2 O3 K1 K2 ");
  plat::mailslot_close(inbox);
}

// Open handles that have not written hold nothing of the inbox: however many
// there are, a write on each succeeds, and the messages come in write order.
TEST_F(LocalInbox, IdleHandlesHoldNothing) {
  constexpr int kHandles = 100;
  std::vector<int32_t> handles;
  for (int i = 0; i < kHandles; ++i) {
    handles.push_back(plat::mailslot_open(path_.c_str()));
    ASSERT_GT(handles.back(), 0);
  }
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
  // Written from the last opened to the first, so that the order of the
  // opens cannot pass for the order of the writes.
  for (int i = kHandles - 1; i >= 0; --i) {
    int32_t written = 0;
    ASSERT_TRUE(plat::mailslot_send(handles[i], bytes("m" + std::to_string(i)), &written))
        << i << " error " << plat::last_error();
  }
  for (int i = kHandles - 1; i >= 0; --i) ASSERT_EQ(read_message(inbox_).data, "m" + std::to_string(i));
  EXPECT_EQ(read_message(inbox_).error, plat::kErrorSemTimeout);
  for (int32_t handle : handles) plat::mailslot_close(handle);
}

TEST(LocalInboxCreate, PathsThatCannotBeCreated) {
  std::string unique = kxtest::unique_name("PlatCreate");
  struct Case {
    std::string path;
    int32_t error;  // 0: created
  };
  const std::vector<Case> cases = {
      {"\\\\.\\MAILSLOT\\" + unique + "a", 0},
      {"\\\\.\\mailslot\\" + unique + "\\sub\\name", 0},
      {"\\\\.\\mailslot\\" + unique + std::string(255 - unique.size(), 'n'), 0},
      {"\\\\.\\mailslot\\" + unique + std::string(256 - unique.size(), 'n'), plat::kErrorInvalidParameter},
      {"\\\\.\\mailslot\\", plat::kErrorInvalidParameter},
      {"\\\\.\\mailslots\\" + unique, plat::kErrorInvalidParameter},
      {"\\\\.\\mailslot" + unique, plat::kErrorInvalidParameter},
      {"\\.\\mailslot\\" + unique, plat::kErrorInvalidParameter},
      {"\\\\localhost\\mailslot\\" + unique, plat::kErrorInvalidParameter},
      {"\\\\\\mailslot\\" + unique, plat::kErrorInvalidParameter},
      {"", plat::kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    int32_t handle = plat::mailslot_create(c.path.c_str());
    if (c.error == 0) {
      EXPECT_GT(handle, 0) << c.path;
      plat::mailslot_close(handle);
    } else {
      EXPECT_EQ(handle, -1) << c.path;
      EXPECT_EQ(plat::last_error(), c.error) << c.path;
    }
  }
  EXPECT_EQ(plat::mailslot_create(nullptr), -1);
}

// Long names take another form of socket address; they must stay distinct
// and case-insensitive like short ones.
TEST(LocalInboxCreate, LongNamesStayDistinct) {
  std::string stem = kxtest::unique_name("PlatLong");
  std::string a = stem + std::string(200 - stem.size(), 'a') + "1";
  std::string b = stem + std::string(200 - stem.size(), 'a') + "2";
  int32_t first = plat::mailslot_create(local_path(a).c_str());
  int32_t second = plat::mailslot_create(local_path(b).c_str());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::string a_upper = a;
  for (char& c : a_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(plat::mailslot_create(local_path(a_upper).c_str()), -1);
  ASSERT_TRUE(write_message(local_path(a_upper), bytes("to a")));
  ASSERT_TRUE(write_message(local_path(b), bytes("to b")));
  EXPECT_EQ(read_message(first).data, "to a");
  EXPECT_EQ(read_message(second).data, "to b");
  plat::mailslot_close(first);
  plat::mailslot_close(second);
}

// The overloads that hand the error back give what last_error() would, and
// 0 when the call succeeds.
TEST_F(LocalInbox, OverloadsHandTheErrorBackByValue) {
  std::array<std::byte, 64> buffer{};
  int32_t count = 0;
  int32_t error = -1;
  EXPECT_FALSE(plat::mailslot_read(inbox_, buffer, &count, &error));
  EXPECT_EQ(error, plat::kErrorSemTimeout);
  EXPECT_FALSE(plat::mailslot_read(12345, buffer, &count, &error));
  EXPECT_EQ(error, plat::kErrorInvalidHandle);

  const std::string claimed = local_path(kxtest::unique_name("PlatClaim"));
  const int claim = plat::mailslot_claim(claimed.c_str(), &error);
  ASSERT_GE(claim, 0);
  EXPECT_EQ(error, 0);
  EXPECT_LT(plat::mailslot_claim(claimed.c_str(), &error), 0);
  EXPECT_EQ(error, plat::kErrorAlreadyExists);
  plat::HeldInbox held;
  EXPECT_FALSE(plat::mailslot_hold(path_.c_str(), &held, &error));
  EXPECT_EQ(error, plat::kErrorAlreadyExists);
  plat::descriptor_close(claim);

  EXPECT_GT(plat::mailslot_owner_pid(path_.c_str(), &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_LT(plat::mailslot_owner_pid(claimed.c_str(), &error), 0);
  EXPECT_EQ(error, plat::kErrorFileNotFound);

  int32_t written = 0;
  const int32_t writer = plat::mailslot_open(path_.c_str());
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(plat::mailslot_send(writer, bytes("x"), &written, &error));
  EXPECT_EQ(error, 0);
  plat::mailslot_close(writer);
  EXPECT_FALSE(plat::mailslot_send(12345, bytes("x"), &written, &error));
  EXPECT_EQ(error, plat::last_error());
  EXPECT_NE(error, 0);
  EXPECT_TRUE(plat::mailslot_read(inbox_, buffer, &count, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
