// SPDX-License-Identifier: MIT
// KXConvID against relay windows of fixed titles owned by a child process.
// The titles are machine-wide, so this test runs under the fixed-names lock.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kxcall.h"
#include "platform.h"
#include "signal_codes.h"
#include "window_owner.h"

namespace {

constexpr uint32_t kRButtonUp = 0x0205;

std::string AckLine(const std::string& title) {
  return kxtest::WindowLine(title, kRButtonUp, 0, -10, -10 * kx::SIGNAL_ACK);
}

TEST(LibraryConvId, ReturnsTheQuotientAndAcknowledgesItsRelay) {
  auto owner = kxtest::StartWindowOwner({
      {"PelmW005"},
      {"PelmW000"},
      {"PelmW1234"},
      {"PelmW007", 1},  // a relay that refuses: the ID is returned all the same
      {"PelmW-01"},     // where a wrongly decoded -1 would be acknowledged
      {"PelmW2147483647"},
  });
  ASSERT_TRUE(owner.wait_ready());
  // Titles are machine-wide: another process's PelmW005 would take our acknowledgements.
  for (const char* title : {"PelmW005", "PelmW000", "PelmW1234", "PelmW007"}) {
    ASSERT_EQ(plat::window_owner_pid(plat::window_find(title)), owner.pid())
        << title << " is held by another process";
  }

  struct Case {
    int32_t x;
    int32_t y;
    int32_t result;
    const char* acknowledged;  // title that receives SIGNAL_ACK; nullptr: nothing sent
  };
  const Case cases[] = {
      {-10, -50, 5, "PelmW005"},
      {-150, -750, 5, "PelmW005"},
      {-3, -10, 3, nullptr},  // no window PelmW003: the quotient still comes back
      {-10, -5, 0, "PelmW000"},
      {-10, -12340, 1234, "PelmW1234"},
      {-10, -70, 7, "PelmW007"},
      {0, -10, -1, nullptr},
      {-10, 0, -1, nullptr},
      {10, -10, -1, nullptr},
      {-10, 10, -1, nullptr},
      {-1, INT_MIN, INT_MAX, "PelmW2147483647"},
  };
  // Sends wait for the answer, so a stray acknowledgement would be the next
  // line the owner prints and break the expected sequence.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(KXConvID(c.x, c.y), c.result);
    if (c.acknowledged) {
      EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), AckLine(c.acknowledged));
    }
  }
  EXPECT_EQ(KXConvID(-10, -50), 5);
  EXPECT_EQ(owner.read_line(kxtest::patient_ms(2000)), AckLine("PelmW005"));
}

}  // namespace
