// SPDX-License-Identifier: MIT
// Inboxes under load: writer processes racing a reader that takes each
// message as soon as it can. Every write that reported success must be read,
// once, whole, in the order its writer wrote it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
  for (auto& writer : writers) EXPECT_EQ(writer.wait_exit(5000), 0);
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

}  // namespace
