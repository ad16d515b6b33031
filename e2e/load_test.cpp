// SPDX-License-Identifier: MIT
// Nothing lost under load: several sending processes write to one channel
// whose receiver reads once for every notification it takes, through a real
// relay with a short poll interval. Every message arrives exactly once, whole
// and in its sender's order, unless its send reported failure.
//
// Size: the relay forwards at most one message per tick and, in its
// asynchronous mode, waits for the acknowledgement before the next one, so
// 8 x 50 messages at 5 ms take about 2 to 4 s on two cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxcall.h"
#include "message_limits.h"
#include "platform.h"
#include "relay_processes.h"
#include "signal_codes.h"
#include "testsupport.h"

namespace {

constexpr int kChannel = 90;
constexpr int kInterval = 5;
constexpr int kSenders = 8;
constexpr int kMessagesPerSender = 50;
constexpr std::size_t kLongestFiller = 2000;

// Filler bytes of message `seq` of sender `sender`: lengths from 0 to 1999,
// zero bytes included, so that a cut or a mixed-up body shows.
std::string Filler(int sender, int seq) {
  const std::size_t length = static_cast<std::size_t>(sender * 131 + seq * 977) % kLongestFiller;
  std::string filler(length, '\0');
  for (std::size_t j = 0; j < length; ++j) {
    filler[j] = static_cast<char>((static_cast<std::size_t>(sender * 7 + seq * 13) + j) % 251);
  }
  return filler;
}

// "<sender>:<seq>:" and the filler.
std::string Body(int sender, int seq) {
  return std::to_string(sender) + ":" + std::to_string(seq) + ":" + Filler(sender, seq);
}

struct Parsed {
  int sender = -1;
  int seq = -1;
};

// Sender and sequence number of a body that is exactly Body(sender, seq).
std::optional<Parsed> Parse(std::string_view body) {
  Parsed p;
  const char* end = body.data() + body.size();
  auto [after_sender, e1] = std::from_chars(body.data(), end, p.sender);
  if (e1 != std::errc() || after_sender == end || *after_sender != ':') return std::nullopt;
  auto [after_seq, e2] = std::from_chars(after_sender + 1, end, p.seq);
  if (e2 != std::errc() || after_seq == end || *after_seq != ':') return std::nullopt;
  if (p.sender < 0 || p.sender >= kSenders || p.seq < 0 || p.seq >= kMessagesPerSender) return std::nullopt;
  if (body != Body(p.sender, p.seq)) return std::nullopt;
  return p;
}

int RunSender(int sender) {
  for (int seq = 0; seq < kMessagesPerSender; ++seq) {
    const std::string body = Body(sender, seq);
    if (KXSendData(nullptr, kChannel, body.data(), static_cast<int32_t>(body.size())) != 0) {
      kxtest::say("failed " + std::to_string(seq));
    }
  }
  kxtest::say("done");
  return 0;
}

class EndToEndLoad : public testing::Test {
 protected:
  void TearDown() override { KXEndAll(); }
  kxtest::RelayReaper reaper_;
};

TEST_F(EndToEndLoad, EveryMessageArrivesOnceAndInOrderPerSender) {
  const plat::WindowHandle window = plat::window_create(kxtest::unique_name("kxe2e-load-").c_str());
  ASSERT_NE(window, 0);
  ASSERT_EQ(KXInit(kChannel, window, kInterval), 0);
  ASSERT_GT(kxtest::WaitForRelay(kChannel), 0);

  const int64_t start = plat::monotonic_us();
  std::vector<kxtest::Child> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(kxtest::Child::fork_function([s] { return RunSender(s); }));
  }

  std::vector<std::vector<int>> delivered(kSenders), failed(kSenders);
  std::vector<bool> done(kSenders, false);
  int accounted = 0;
  int strays = 0;
  static std::array<char, kx::kLocalBodyMax> buffer;
  constexpr int kAll = kSenders * kMessagesPerSender;
  int64_t last_progress = plat::monotonic_us();

  auto take_one = [&](const plat::WindowMessage& notification) -> int32_t {
    const kx::EventPoint point = kx::DecodeEventPoint(notification.lparam);
    const int32_t channel = KXConvID(point.x, point.y);
    if (channel != kChannel) return -1;
    return KXRecvData(kChannel, buffer.data(), buffer.size(), "");
  };

  while (accounted < kAll || !std::all_of(done.begin(), done.end(), [](bool d) { return d; })) {
    for (int s = 0; s < kSenders; ++s) {
      while (auto line = senders[s].read_line(0)) {
        if (*line == "done") {
          done[s] = true;
        } else if (line->starts_with("failed ")) {
          failed[s].push_back(std::stoi(line->substr(7)));
          ++accounted;
        }
      }
    }
    if (plat::monotonic_us() - last_progress > 10'000'000) break;  // stuck: report below
    const auto notification = kxtest::WaitForNotification(window, 20);
    if (!notification) continue;
    const int32_t length = take_one(*notification);
    if (length <= 0) continue;  // a repeated notification finds nothing new
    const auto parsed = Parse(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    if (!parsed) {
      ++strays;
      continue;
    }
    delivered[parsed->sender].push_back(parsed->seq);
    ++accounted;
    last_progress = plat::monotonic_us();
  }
  const double seconds = static_cast<double>(plat::monotonic_us() - start) / 1e6;
  std::printf("%d messages in %.2f s (%.0f per second) at a relay interval of %d ms\n", accounted,
              seconds, accounted / seconds, kInterval);

  // Nothing more may come: a later notification is a repeat and finds nothing.
  while (const auto late = kxtest::WaitForNotification(window, 100)) {
    EXPECT_EQ(take_one(*late), 0) << "a message arrived twice or out of count";
  }

  EXPECT_EQ(strays, 0) << "bodies that no sender sent";
  int failures = 0;
  for (int s = 0; s < kSenders; ++s) {
    SCOPED_TRACE(testing::Message() << "sender " << s);
    EXPECT_TRUE(done[s]);
    std::vector<int> expected;
    for (int seq = 0; seq < kMessagesPerSender; ++seq) {
      if (std::find(failed[s].begin(), failed[s].end(), seq) == failed[s].end()) expected.push_back(seq);
    }
    EXPECT_EQ(delivered[s], expected);
    failures += static_cast<int>(failed[s].size());
  }
  // The relay inbox holds thousands of messages: here no send has a reason to fail.
  EXPECT_EQ(failures, 0);
  plat::window_destroy(window);
}

}  // namespace
