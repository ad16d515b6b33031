// SPDX-License-Identifier: MIT
// Window signalling: event coordinates, SendSignal and KXConvID against
// real windows owned by a child process.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kxcall.h"
#include "platform.h"
#include "window_signal.h"
#include "signal_codes.h"
#include "testsupport.h"
#include "window_owner.h"

namespace {

using kxtest::OwnedWindow;
using kxtest::WindowLine;

constexpr uint32_t kRButtonUp = 0x0205;

// The line a relay window prints when a signal code reaches it.
std::string SignalLine(const std::string& title, int32_t code) {
  return WindowLine(title, kRButtonUp, 0, -10, -10 * code);
}

TEST(LibraryEventCoordinates, EncodeAndDecodeTable) {
  struct Case {
    int32_t code;
    uint16_t low;
    uint16_t high;
  };
  const Case cases[] = {
      {1, 0xFFF6, 0xFFF6},
      {5, 0xFFF6, 0xFFCE},
      {255, 0xFFF6, 0xF60A},
      {kx::SIGNAL_TERMINATE, 0xFFF6, 0xFC18},
      {kx::SIGNAL_ACK, 0xFFF6, 0xF830},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto lparam = static_cast<uint32_t>(kx::EncodeSignal(c.code));
    EXPECT_EQ(lparam & 0xFFFF, c.low);
    EXPECT_EQ(lparam >> 16, c.high);
    const kx::EventPoint p = kx::DecodeEventPoint(static_cast<int32_t>(lparam));
    EXPECT_EQ(p.x, -10);
    EXPECT_EQ(p.y, -10 * c.code);
    EXPECT_TRUE(kx::IsSignal(p.x, p.y));
    EXPECT_EQ(kx::SignalCode(p.x, p.y), c.code);
  }
}

TEST(LibraryEventCoordinates, DecodeRule) {
  struct Case {
    int32_t x;
    int32_t y;
    bool signal;
    int32_t code;
  };
  const Case cases[] = {
      {-150, -750, true, 5},  // scaled coordinates keep their ratio
      {-3, -10, true, 3},     // truncation toward zero
      {-10, -5, true, 0},
      {-1, INT_MIN, true, INT_MAX},  // the one quotient that overflows saturates
      {INT_MIN, -1, true, 0},
      {0, -10, false, 0},
      {-10, 0, false, 0},
      {10, -10, false, 0},
      {-10, 10, false, 0},
      {25, 40, false, 0},  // an ordinary click
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(kx::IsSignal(c.x, c.y), c.signal);
    if (c.signal) {
      EXPECT_EQ(kx::SignalCode(c.x, c.y), c.code);
    }
  }
}

TEST(LibrarySendSignal, ResultTellsHowTheWindowAnswered) {
  const std::string answers_zero = kxtest::unique_name("kxsig-zero-");
  const std::string answers_seven = kxtest::unique_name("kxsig-seven-");
  const std::string exits = kxtest::unique_name("kxsig-exit-");
  auto owner = kxtest::StartWindowOwner({{answers_zero, 0}, {answers_seven, 7}, {exits, 0, true}});
  ASSERT_TRUE(owner.wait_ready());

  struct Case {
    std::string title;
    int32_t result;
  };
  const Case cases[] = {
      {answers_zero, 0},
      {answers_seven, -1},
      {exits, 0},  // an owner that ends while handling answers 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(kx::SendSignal(c.title.c_str(), kx::SIGNAL_TERMINATE), c.result);
    EXPECT_EQ(owner.read_line(2000), SignalLine(c.title, kx::SIGNAL_TERMINATE));
  }
  const int32_t missing = kx::SendSignal(kxtest::unique_name("kxsig-none-").c_str(), kx::SIGNAL_ACK);
  EXPECT_EQ(missing, 65535);
  EXPECT_NE(missing & 0xFFFF, 0);
}

// The library remembers the window it found for a title; when that window
// is gone and another carries the title (a relay replaced), signals reach
// the new one.
TEST(LibrarySendSignal, ATitleWhoseWindowWasReplacedReachesTheNewOne) {
  const std::string title = kxtest::unique_name("kxsig-again-");
  {
    auto first = kxtest::StartWindowOwner({{title, 0}});
    ASSERT_TRUE(first.wait_ready());
    EXPECT_EQ(kx::SendSignal(title.c_str(), kx::SIGNAL_ACK), 0);
    EXPECT_EQ(first.read_line(2000), SignalLine(title, kx::SIGNAL_ACK));
  }
  EXPECT_EQ(kx::SendSignal(title.c_str(), kx::SIGNAL_ACK), 65535);
  auto second = kxtest::StartWindowOwner({{title, 7}});
  ASSERT_TRUE(second.wait_ready());
  EXPECT_EQ(kx::SendSignal(title.c_str(), kx::SIGNAL_ACK), -1);
  EXPECT_EQ(second.read_line(2000), SignalLine(title, kx::SIGNAL_ACK));
}

}  // namespace
