// SPDX-License-Identifier: MIT
// What kxcall listen makes of received bytes before they reach a terminal.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "escape.h"
#include "locales.h"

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
      // What reorders or hides text: the right-to-left override, a zero
      // width space, the line and paragraph separators, the soft hyphen, the
      // Arabic letter mark, the byte order mark, a tag character; the
      // characters around them are ordinary text.
      {"ab\xe2\x80\xae" "CD", "ab\\u202eCD"},
      {"a\xe2\x80\x8b" "b\xe2\x80\xa8\xe2\x80\xa9", "a\\u200bb\\u2028\\u2029"},
      {"\xc2\xad\xd8\x9c\xef\xbb\xbf\xf3\xa0\x81\x81", "\\u00ad\\u061c\\ufeff\\U000e0041"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8d", "\\u2066x\\u2069\\u200d"},
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xb0", "\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xb0"},  // hair space, hyphen, superscript 0
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.text), c.shown) << c.shown;
}

// Outside UTF-8 a text passes as far as it is printable text of the
// locale's character set; every other byte is escaped.
TEST(KxcallEscape, ALocaleOfAnotherCharacterSetShowsItsOwnText) {
  struct Case {
    const char* source;
    const char* charmap;
    std::string text;
    std::string shown;
  } cases[] = {
      // The C locale: printable ASCII and nothing else.
      {"", "", "ok \\ caf\xc3\xa9 \xc4\x9b \x9b\x1b\n", "ok \\\\ caf\\xc3\\xa9 \\xc4\\x9b \\x9b\\x1b\\n"},
      // ISO-8859-1: its letters show; its C1 controls (0x80 to 0x9F) not.
      {"en_US", "ISO-8859-1", "caf\xe9 \xa0\xff \x9b[2J\x85", "caf\xe9 \xa0\xff \\x9b[2J\\x85"},
      // EUC-JP: two- and three-byte characters show, a lead byte without its
      // second byte does not, nor a C1 control.
      {"ja_JP", "EUC-JP", "\xa4\xa2\xb4\xc1 \x8e\xb1 \x8f\xb0\xa1", "\xa4\xa2\xb4\xc1 \x8e\xb1 \x8f\xb0\xa1"},
      {"ja_JP", "EUC-JP", "\xa4 \x9b \xa4\xa2\xa4", "\\xa4 \\x9b \xa4\xa2\\xa4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charmap);
    std::string name = "C";
    if (*c.source) {
      std::string why;
      const std::string path = kxtest::made_locale_path(c.source, c.charmap, &why);
      if (path.empty()) GTEST_SKIP() << why;
      setenv("LOCPATH", path.c_str(), 1);
      name = std::string(c.source) + "." + c.charmap;
    }
    ASSERT_NE(std::setlocale(LC_CTYPE, name.c_str()), nullptr) << name;
    std::vector<char> out(kxcall::kEscapeGrowth * c.text.size());
    EXPECT_EQ(std::string(out.data(), kxcall::EscapeForLocale(c.text, out)), c.shown);
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(KxcallEscape, AnOutputTooSmallTakesOnlyWhatSurelyFits) {
  std::vector<char> out(kxcall::kEscapeGrowth * 2 + 3, '#');
  EXPECT_EQ(kxcall::EscapeForTerminal(std::string("\x01\x02\x03"), std::span(out).first(out.size() - 3)), 8u);
  EXPECT_EQ(std::string(out.data(), 8), "\\x01\\x02");
  EXPECT_EQ(std::string(out.data() + 8, 3), "###");
}

}  // namespace
