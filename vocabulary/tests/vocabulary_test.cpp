// SPDX-License-Identifier: MIT
// The shared words: endpoint names of every channel ID a caller may hand
// over, the event coordinates of signal codes, and the display check.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "display_names.h"
#include "endpoint_names.h"
#include "signal_codes.h"

namespace {

// Fixed tables of inputs are run through the endpoint, signal and display helpers and compared
// with expected values. Most of those are written out as literals, so changing a prefix, a letter
// or the signal scale breaks a row instead of moving both sides together; the digit formatting is
// checked against snprintf as well. The tests share no state and can run in any order. Inside the
// loops the checks are EXPECT ones, so a failing row is reported and the later rows still run.
TEST(VocabularyEndpointNames, NamesOfChannelIds) {
  struct Case {
    int32_t channel;
    const char* relay_inbox;
    const char* library_inbox;
    const char* relay_window;
  };
  const Case cases[] = {
      {5, "PelmR005", "PelmS005", "PelmW005"},
      {7, "PelmR007", "PelmS007", "PelmW007"},
      {255, "PelmR255", "PelmS255", "PelmW255"},
      // IDs outside 1..255 come from signal quotients: the same rule, whatever the length.
      {0, "PelmR000", "PelmS000", "PelmW000"},
      {1234, "PelmR1234", "PelmS1234", "PelmW1234"},
      {-1, "PelmR-01", "PelmS-01", "PelmW-01"},
      {-123, "PelmR-123", "PelmS-123", "PelmW-123"},
      {INT_MAX, "PelmR2147483647", "PelmS2147483647", "PelmW2147483647"},
      {INT_MIN, "PelmR-2147483648", "PelmS-2147483648", "PelmW-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_STREQ(kx::RelayInboxName(c.channel).c_str(), c.relay_inbox);
    EXPECT_STREQ(kx::LibraryInboxName(c.channel).c_str(), c.library_inbox);
    EXPECT_STREQ(kx::RelayWindowTitle(c.channel).c_str(), c.relay_window);
    // The string comparisons stop at the terminating zero and never read the length field, so a
    // wrong count would show only here.
    EXPECT_EQ(kx::RelayWindowTitle(c.channel).view().size(), std::strlen(c.relay_window));
  }
}

// The IDs sit on both sides of each padding boundary. For -9 there is one digit against a width of
// two, giving "-09"; -10 already fills the width and gets no zero.
TEST(VocabularyEndpointNames, ChannelDigitsAgreeWithZeroPaddedDecimal) {
  // The names have always been "%03ld"; the constexpr formatting must not drift from it.
  for (long id : {0L, 1L, 9L, 10L, 99L, 100L, 999L, 1000L, -1L, -9L, -10L, -99L, -100L,
                  static_cast<long>(INT_MAX), static_cast<long>(INT_MIN)}) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%03ld", id);
    EXPECT_STREQ(kx::FormatChannelDigits(static_cast<int32_t>(id)).c_str(), expected) << id;
  }
}

// Code 5 gives y = -50, whose low 16 bits are 0xFFCE, beside x = -10 as 0xFFF6. The round trip
// holds only while -10 * code fits a signed 16-bit half: 3276 still does, but 3277 gives -32770,
// which decodes as 32766 and no longer counts as a signal.
TEST(VocabularyEventCoordinates, EncodeAndDecodeTable) {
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
    // Unsigned, so that the shift below brings in zeros; a negative signed value would carry its
    // sign down and never equal the 16-bit column.
    const auto lparam = static_cast<uint32_t>(kx::EncodeSignal(c.code));
    EXPECT_EQ(lparam & 0xFFFF, c.low);
    EXPECT_EQ(lparam >> 16, c.high);
    const kx::EventPoint p = kx::DecodeEventPoint(static_cast<int32_t>(lparam));
    EXPECT_EQ(p.x, -10);
    EXPECT_EQ(p.y, -10 * c.code);
    EXPECT_TRUE(kx::IsSignal(p));
    EXPECT_EQ(kx::SignalCode(p.x, p.y), c.code);
  }
  // Halves with the top bit clear stay positive: a real click.
  const kx::EventPoint click = kx::DecodeEventPoint(kx::EventLParam(25, 40));
  EXPECT_EQ(click.x, 25);
  EXPECT_EQ(click.y, 40);
  EXPECT_FALSE(kx::IsSignal(click));
}

TEST(VocabularyEventCoordinates, DecodeRule) {
  struct Case {
    int32_t x;
    int32_t y;
    bool signal;
    // Read only when signal is true; the zeros in the other rows are fillers.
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
    // SignalCode divides by x, so the row with x = 0 must not reach it.
    if (c.signal) {
      EXPECT_EQ(kx::SignalCode(c.x, c.y), c.code);
    }
  }
}

TEST(VocabularyDisplay, AnyNonEmptyDisplayVariableCounts) {
  using Environment = std::map<std::string, std::string, std::less<>>;
  // The transparent std::less<> lets find() take the string_view name directly. A variable set to
  // empty text is found but does not count.
  const struct {
    Environment environment;
    bool display;
  } cases[] = {
      {{}, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
  };
  for (const auto& c : cases) {
    // The returned view points into the map held by cases, which outlives the call; capturing by
    // reference avoids a copy.
    const bool named = kx::DisplayNamed([&](std::string_view name) -> std::optional<std::string_view> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(named, c.display) << c.environment.size();
  }
}

}  // namespace
