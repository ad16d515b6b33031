// SPDX-License-Identifier: MIT
// What kxcall listen makes of received bytes before they reach a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escape.h"

namespace {

std::string Escaped(const std::string& text) {
  std::vector<char> out(kxcall::kEscapeGrowth * text.size());
  return std::string(out.data(), kxcall::EscapeForTerminal(text, out));
}

TEST(KxcallEscape, ControlsAndInvalidTextNeverReachTheTerminal) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\\b\nc\td", "a\\\\b\\nc\\td"},
      {std::string("\x00\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      // Printable UTF-8 stays as it is.
      {"\xe5\x8f\x97\xe4\xbf\xa1 caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe5\x8f\x97\xe4\xbf\xa1 caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // C1 controls: U+009A, U+009B (CSI), U+0080, U+009F; U+00A0 is none.
      {"\xc2\x9a\xc2\x9b[31m\xc2\x80\xc2\x9f\xc2\xa0", "\\u009a\\u009b[31m\\u0080\\u009f\xc2\xa0"},
      // A lone 0x9B is the one-byte CSI of 8-bit terminals.
      {"\x9b" "31m", "\\x9b31m"},
      // Not UTF-8: overlong forms, surrogates, beyond U+10FFFF, cut sequences.
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe5\x8f", "\\xe5\\x8f"},
      {"\xc2", "\\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.text), c.shown) << c.shown;
}

// For a terminal that does not take UTF-8 only printable ASCII passes.
TEST(KxcallEscape, AnAsciiTerminalGetsEveryByteAboveAsciiEscaped) {
  const std::string text = "ok \\ caf\xc3\xa9 \xc4\x9b \x9b\x1b\n";
  std::vector<char> out(kxcall::kEscapeGrowth * text.size());
  EXPECT_EQ(std::string(out.data(), kxcall::EscapeForAsciiTerminal(text, out)),
            "ok \\\\ caf\\xc3\\xa9 \\xc4\\x9b \\x9b\\x1b\\n");
}

TEST(KxcallEscape, AnOutputTooSmallTakesOnlyWhatSurelyFits) {
  std::vector<char> out(kxcall::kEscapeGrowth * 2 + 3, '#');
  EXPECT_EQ(kxcall::EscapeForTerminal(std::string("\x01\x02\x03"), std::span(out).first(out.size() - 3)), 8u);
  EXPECT_EQ(std::string(out.data(), 8), "\\x01\\x02");
  EXPECT_EQ(std::string(out.data() + 8, 3), "###");
}

}  // namespace
