// SPDX-License-Identifier: MIT
// Inboxes under load: writer processes racing a reader that takes each
// message as soon as it can. Every write that reported success must be read,
// once, whole, in the order its writer wrote it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <sys/mman.h>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "machine_load.h"
#include "mailslot_test_util.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using namespace mailslot_test;

struct LoadRun {
  const char* name;
  std::size_t min_size;
  std::size_t max_size;
  int inboxes;  // each with one writer process
  int per_writer;
  bool kept = false;  // the writer keeps its connection (mailslot_send_kept)
};

// The size of message i: spread over the run's range.
std::size_t size_of(const LoadRun& run, uint32_t i) {
  return run.min_size + (i * 2654435761u) % (run.max_size - run.min_size + 1);
}

// Message i carries its number and is filled with bytes that depend on it.
void fill(std::vector<std::byte>& buffer, uint32_t i, std::size_t size) {
  std::memcpy(buffer.data(), &i, sizeof i);
  for (std::size_t k = sizeof i; k < size; ++k) buffer[k] = static_cast<std::byte>((k + i) & 0xFF);
}

void PrintTo(const LoadRun& run, std::ostream* out) { *out << run.name; }

// The sanitizers slow every access, the thread sanitizer tenfold and more:
// a tenth of the messages keeps each run within its time there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KX_LOAD_SANITIZED 1
#endif
#endif
#ifdef KX_LOAD_SANITIZED
constexpr int kMessageShare = 10;
#else
constexpr int kMessageShare = 1;
#endif
int messages_per_writer(const LoadRun& run) { return run.per_writer / kMessageShare; }

class InboxLoad : public ::testing::TestWithParam<LoadRun> {};

// A writer that connects, writes and closes while the reader is already
// looking at its connection is the case where a careless reader takes the
// connection for one whose writer left without writing. One writer per
// inbox keeps the reader ahead of it; interruptions of reader and writers,
// as on a busy machine, make the moment frequent. A writer that keeps its
// connection races the reader's looks at it instead, and moves to a fresh
// connection whenever the reader is behind.
TEST_P(InboxLoad, EveryAcceptedMessageIsReadOnceWholeInOrder) {
  const LoadRun run = GetParam();
  std::vector<int32_t> inboxes;
  std::vector<std::string> names;
  for (int k = 0; k < run.inboxes; ++k) {
    names.push_back(kxtest::unique_name("PlatLoad"));
    inboxes.push_back(plat::mailslot_create(local_path(names.back()).c_str()));
    ASSERT_GT(inboxes.back(), 0);
  }
  std::vector<kxtest::Child> writers;
  for (int k = 0; k < run.inboxes; ++k) {
    writers.push_back(kxtest::Child::fork_function([&run, name = names[k]] {
      const std::string path = local_path(name);
      kxtest::Interruptions interruptions;
      std::vector<std::byte> buffer(run.max_size);
      // One connection per message, opened, written and closed, as a sender
      // of one message at a time does; or the connection kept, as a relay
      // forwarding into its application's inbox does.
      for (uint32_t i = 0; i < static_cast<uint32_t>(messages_per_writer(run));) {
        const std::size_t size = size_of(run, i);
        fill(buffer, i, size);
        int32_t written = 0;
        if (run.kept) {
          if (plat::mailslot_send_kept(name, {buffer.data(), size}, &written)) {
            ++i;
          } else if (plat::last_error() == plat::kErrorBusy) {
            std::this_thread::yield();
          } else {
            return 2;
          }
          continue;
        }
        const int32_t writer = plat::mailslot_open(path.c_str());
        if (writer > 0 && plat::mailslot_send(writer, {buffer.data(), size}, &written)) {
          ++i;
        } else if (plat::last_error() == plat::kErrorBusy) {
          std::this_thread::yield();  // queue full: the reader catches up
        } else {
          return 2;
        }
        if (writer > 0) plat::mailslot_close(writer);
      }
      return 0;
    }));
  }

  // One reader takes from every inbox in turn, as a relay serving several
  // channels would.
  kxtest::Interruptions interruptions;
  std::vector<uint32_t> next(run.inboxes, 0);
  std::vector<std::byte> buffer(plat::kMailslotLocalMax);
  std::vector<std::byte> expected(run.max_size);
  uint64_t left = static_cast<uint64_t>(run.inboxes) * messages_per_writer(run);
  auto last_progress = std::chrono::steady_clock::now();
  while (left > 0) {
    bool any = false;
    for (int k = 0; k < run.inboxes; ++k) {
      int32_t count = 0;
      if (!plat::mailslot_read(inboxes[k], buffer, &count)) {
        ASSERT_EQ(plat::last_error(), plat::kErrorSemTimeout);
        continue;
      }
      any = true;
      const uint32_t i = next[k]++;
      const std::size_t size = size_of(run, i);
      fill(expected, i, size);
      uint32_t got = 0;
      std::memcpy(&got, buffer.data(), sizeof got);
      ASSERT_EQ(got, i) << "inbox " << k << ": message " << got << " came when " << i << " was due";
      ASSERT_EQ(static_cast<std::size_t>(count), size) << "inbox " << k << ", message " << i;
      ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), size), 0) << "inbox " << k << ", message " << i;
      --left;
    }
    if (any) {
      last_progress = std::chrono::steady_clock::now();
    } else {
      ASSERT_LT(std::chrono::steady_clock::now() - last_progress, std::chrono::seconds(5))
          << left << " messages never arrived";
      std::this_thread::yield();
    }
  }
  for (auto& writer : writers) EXPECT_EQ(writer.wait_exit(kxtest::patient_ms(5000)), 0);
  for (int32_t inbox : inboxes) {
    EXPECT_FALSE(read_message(inbox).ok) << "more messages than were written";
    plat::mailslot_close(inbox);
  }
}

// Over a million messages across the runs, from 16 bytes to the local maximum.
INSTANTIATE_TEST_SUITE_P(Sizes, InboxLoad,
                         ::testing::Values(LoadRun{"Small", 16, 200, 1, 400000},
                                           LoadRun{"Medium", 200, 4000, 1, 350000},
                                           LoadRun{"Big", 4000, 16000, 1, 200000},
                                           LoadRun{"Large", 16000, plat::kMailslotLocalMax, 1, 50000},
                                           LoadRun{"Kept", 16, 20000, 1, 300000, true}),
                         [](const ::testing::TestParamInfo<LoadRun>& info) {
                           return std::string(info.param.name);
                         });

// Writers of four kinds at once into one inbox: one-shot writes, handles
// opened for each message, handles opened long before they write (each
// message goes through a handle opened eight messages earlier), and one
// writer that keeps its connection. Each write notes how many writes of any
// writer had ended before it began, and, once it returns, its own place
// among the ended ones. A message read after another must not have ended
// before that other one began: the read order follows the write order across
// writers. The kept writer's messages are the exception that the reader
// allows: one read later than another writer's message written after it
// (both between two looks at the backlog) is not counted; one read earlier
// than a message that ended before it began is.
TEST(InboxOrderLoad, ReadOrderFollowsWriteOrderAcrossWriters) {
  constexpr int kWriters = 13;
  constexpr int kKeptWriter = 12;
  constexpr int kPerWriter = 2000;
  struct Shared {
    std::atomic<uint64_t> ended{0};
    uint64_t end_rank[kWriters][kPerWriter];
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared;
  struct Tag {
    uint32_t writer;
    uint32_t seq;
    uint64_t ended_before;  // writes that had ended when this one began
  };

  const std::string name = kxtest::unique_name("PlatOrderLoad");
  const std::string path = local_path(name);
  const int32_t inbox = plat::mailslot_create(path.c_str());
  ASSERT_GT(inbox, 0);
  std::vector<kxtest::Child> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(kxtest::Child::fork_function([&path, &name, shared, w] {
      kxtest::Interruptions interruptions;
      plat::MailslotTarget target;
      if (!plat::mailslot_resolve(path.c_str(), &target)) return 3;
      std::array<int32_t, 8> early{};  // handles opened ahead of their message
      if (w % 3 == 2) {
        for (int32_t& handle : early) {
          handle = plat::mailslot_open(path.c_str());
          if (handle <= 0) return 4;
        }
      }
      for (uint32_t i = 0; i < kPerWriter;) {
        const Tag tag{static_cast<uint32_t>(w), i, shared->ended.load()};
        const std::span<const std::byte> message{reinterpret_cast<const std::byte*>(&tag), sizeof tag};
        int32_t written = 0;
        bool ok = false;
        if (w == kKeptWriter) {
          ok = plat::mailslot_send_kept(name, message, &written);
        } else if (w % 3 == 0) {
          ok = plat::mailslot_send_to(target, message, &written) == plat::MailslotSent::sent;
        } else if (w % 3 == 1) {
          const int32_t writer = plat::mailslot_open(path.c_str());
          ok = writer > 0 && plat::mailslot_send(writer, message, &written);
          const int32_t error = plat::last_error();
          if (writer > 0) plat::mailslot_close(writer);
          plat::set_last_error(error);
        } else {
          int32_t& handle = early[i % early.size()];
          ok = plat::mailslot_send(handle, message, &written);
          if (ok) {
            plat::mailslot_close(handle);
            handle = plat::mailslot_open(path.c_str());
            if (handle <= 0) return 4;
          }
        }
        if (ok) {
          shared->end_rank[w][i++] = shared->ended.fetch_add(1);
        } else if (plat::last_error() == plat::kErrorBusy) {
          std::this_thread::yield();  // queue full: the reader catches up
        } else {
          return 2;
        }
      }
      for (int32_t handle : early) {
        if (handle > 0) plat::mailslot_close(handle);
      }
      return 0;
    }));
  }

  std::vector<Tag> read_order;
  read_order.reserve(kWriters * kPerWriter);
  std::array<std::byte, 64> buffer{};
  auto last_progress = std::chrono::steady_clock::now();
  while (read_order.size() < static_cast<std::size_t>(kWriters * kPerWriter)) {
    int32_t count = 0;
    if (plat::mailslot_read(inbox, buffer, &count)) {
      ASSERT_EQ(count, static_cast<int32_t>(sizeof(Tag)));
      Tag tag;
      std::memcpy(&tag, buffer.data(), sizeof tag);
      read_order.push_back(tag);
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    ASSERT_EQ(plat::last_error(), plat::kErrorSemTimeout);
    ASSERT_LT(std::chrono::steady_clock::now() - last_progress, std::chrono::seconds(10))
        << read_order.size() << " messages read";
    std::this_thread::yield();
  }
  for (auto& writer : writers) ASSERT_EQ(writer.wait_exit(kxtest::patient_ms(10000)), 0);
  EXPECT_FALSE(read_message(inbox).ok) << "more messages than were written";
  plat::mailslot_close(inbox);

  std::vector<uint32_t> next(kWriters, 0);
  uint64_t latest_begin = 0;  // the most writes any message read so far saw ended before it began
  int out_of_order = 0;
  for (const Tag& tag : read_order) {
    ASSERT_LT(tag.writer, static_cast<uint32_t>(kWriters));
    EXPECT_EQ(tag.seq, next[tag.writer]++) << "writer " << tag.writer;
    // Ended before a message read earlier began: it should have come first.
    if (tag.writer != kKeptWriter && shared->end_rank[tag.writer][tag.seq] < latest_begin) ++out_of_order;
    latest_begin = std::max(latest_begin, tag.ended_before);
  }
  EXPECT_EQ(out_of_order, 0) << "of " << read_order.size();
  munmap(memory, sizeof(Shared));
}

}  // namespace
