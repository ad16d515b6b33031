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
    EXPECT_EQ(kxlib::SendSignal(c.title.c_str(), kx::SIGNAL_TERMINATE), c.result);
    EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), SignalLine(c.title, kx::SIGNAL_TERMINATE));
  }
  const int32_t missing = kxlib::SendSignal(kxtest::unique_name("kxsig-none-").c_str(), kx::SIGNAL_ACK);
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
    EXPECT_EQ(kxlib::SendSignal(title.c_str(), kx::SIGNAL_ACK), 0);
    EXPECT_EQ(first.read_line(kxtest::patient_ms(2000)), SignalLine(title, kx::SIGNAL_ACK));
  }
  EXPECT_EQ(kxlib::SendSignal(title.c_str(), kx::SIGNAL_ACK), 65535);
  auto second = kxtest::StartWindowOwner({{title, 7}});
  ASSERT_TRUE(second.wait_ready());
  EXPECT_EQ(kxlib::SendSignal(title.c_str(), kx::SIGNAL_ACK), -1);
  EXPECT_EQ(second.read_line(kxtest::patient_ms(2000)), SignalLine(title, kx::SIGNAL_ACK));
}

}  // namespace
