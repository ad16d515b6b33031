// SPDX-License-Identifier: MIT
// Channel ID texts as the windows read them, and the binding of the library
// by file name.
#include "channel_id.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "kx_calls.h"
#include "library_binding.h"
#include "single_line_validator.h"

namespace {

struct ValueCase {
  const char* text;
  double value;                    // compared with a notification's channel ID
  std::optional<int32_t> argument;  // what the library gets; nullopt: a box instead
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ChannelIdValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ChannelIdValue, ReadsTheNumberAtTheStartAndConvertsItToTheNearestInteger) {
  const ValueCase& c = GetParam();
  const double value = sample::channelIdValue(QString::fromUtf8(c.text));
  if (std::isinf(c.value)) {
    EXPECT_EQ(value, c.value);
  } else {
    EXPECT_DOUBLE_EQ(value, c.value);
  }
  EXPECT_EQ(sample::nearestInt32(value), c.argument);
}

// Outside the 32-bit range no integer stands for the value: the windows show
// a box rather than pass on a wrapped one.
INSTANTIATE_TEST_SUITE_P(
    Texts, ChannelIdValue,
    testing::Values(ValueCase{"1", 1, 1}, ValueCase{"01", 1, 1}, ValueCase{"1abc", 1, 1},
                    ValueCase{" 1", 1, 1}, ValueCase{"", 0, 0}, ValueCase{"abc", 0, 0},
                    ValueCase{"-", 0, 0}, ValueCase{"1.5", 1.5, 2}, ValueCase{"2.5", 2.5, 2},
                    ValueCase{"100abc", 100, 100}, ValueCase{"-3.5", -3.5, -4},
                    ValueCase{"1 0 0", 100, 100}, ValueCase{"\t+7\n", 7, 7},
                    ValueCase{".5", 0.5, 0}, ValueCase{"1e2", 100, 100},
                    ValueCase{"1e", 1, 1}, ValueCase{"1.2.3", 1.2, 1},
                    // Any decimal digit of Unicode: full-width (an input
                    // method's), Arabic-Indic, Devanagari, beyond the first
                    // plane (mathematical bold); not a superscript.
                    ValueCase{"１２", 12, 12}, ValueCase{"１２abc", 12, 12},
                    ValueCase{"1２", 12, 12}, ValueCase{"２.５", 2.5, 2},
                    ValueCase{"１e２", 100, 100}, ValueCase{"٢٥٥", 255, 255},
                    ValueCase{"१२", 12, 12}, ValueCase{"\U0001D7CF\U0001D7D0", 12, 12},
                    ValueCase{"²", 0, 0},
                    // The full-width forms of signs, point, exponent marks
                    // and blank read as their ordinary forms; the
                    // mathematical minus sign is no such form.
                    ValueCase{"－１", -1, -1}, ValueCase{"－1", -1, -1},
                    ValueCase{"＋７", 7, 7}, ValueCase{"－", 0, 0},
                    ValueCase{"１．５", 1.5, 2}, ValueCase{"－２．５", -2.5, -2},
                    ValueCase{"１Ｅ２", 100, 100}, ValueCase{"１ｄ－１", 0.1, 0},
                    ValueCase{"　１２", 12, 12}, ValueCase{"１　２", 12, 12},
                    ValueCase{"１－２", 1, 1}, ValueCase{"\u22121", 0, 0},
                    ValueCase{"2147483647", 2147483647, 2147483647},
                    ValueCase{"2147483647.5", 2147483647.5, std::nullopt},
                    ValueCase{"-2147483648.5", -2147483648.5, INT32_MIN},
                    ValueCase{"2147483648", 2147483648.0, std::nullopt},
                    ValueCase{"-2147483649", -2147483649.0, std::nullopt},
                    ValueCase{"1e400", INFINITY, std::nullopt},
                    ValueCase{"1e-400", 0, 0}));

TEST(LibraryBinding, ResolvesExportsOfTheLibraryByName) {
  sample::LibraryBinding binding(sample::kLibraryFile);
  EXPECT_NE(binding.resolve("KXInit"), nullptr) << binding.error();
  EXPECT_NE(binding.resolve("KXRecvDataInfo"), nullptr) << binding.error();
}

TEST(LibraryBinding, AMissingFileOrExportGivesTheLoadersText) {
  sample::LibraryBinding absent("libkxcall-absent.so");
  EXPECT_EQ(absent.resolve("KXInit"), nullptr);
  EXPECT_NE(absent.error().find("libkxcall-absent.so"), std::string::npos) << absent.error();

  sample::LibraryBinding present(sample::kLibraryFile);
  EXPECT_EQ(present.resolve("KXNoSuchExport"), nullptr);
  EXPECT_NE(present.error().find("KXNoSuchExport"), std::string::npos) << present.error();
}

// Texts cross the library in the locale's character set: the same words
// give the bytes of that set, and come back unchanged. The C locale's ASCII
// stands for UTF-8, as it does for Qt.
TEST(LibraryText, IsInTheCharacterSetOfTheLocale) {
  const QString text = QStringLiteral("こんにちは");
  struct Case {
    const char* character_set;
    QByteArray bytes;
  };
  for (const Case& c : {Case{"UTF-8", text.toUtf8()}, Case{"ANSI_X3.4-1968", text.toUtf8()},
                        Case{"EUC-JP", QByteArray("\xa4\xb3\xa4\xf3\xa4\xcb\xa4\xc1\xa4\xcf")},
                        Case{"Shift_JIS", QByteArray("\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd")}}) {
    SCOPED_TRACE(c.character_set);
    const QByteArray bytes = sample::toLibraryText(text, c.character_set);
    EXPECT_EQ(bytes.toHex().toStdString(), c.bytes.toHex().toStdString());
    EXPECT_EQ(sample::fromLibraryText(bytes.constData(), static_cast<int>(bytes.size()), c.character_set),
              text);
  }
}

struct CutCase {
  const char* character_set;
  QString text;  // made into the set's bytes, then cut at the buffer's end
  int cut;
  QString shown;
};

void PrintTo(const CutCase& c, std::ostream* out) {
  *out << c.character_set << ", " << c.text.size() << " characters cut at " << c.cut;
}

class CutLibraryText : public testing::TestWithParam<CutCase> {};

// The receiver's 512 bytes end where they end: a character they split is
// left out whole, never shown as a replacement mark; the characters before
// it, and whole ones at the end, stay.
TEST_P(CutLibraryText, KeepsTheWholeCharactersBeforeTheCut) {
  const CutCase& c = GetParam();
  const QByteArray bytes = sample::toLibraryText(c.text, c.character_set);
  ASSERT_GE(bytes.size(), c.cut);
  EXPECT_EQ(sample::wholeCharactersOf(bytes.constData(), c.cut, c.character_set), c.shown);
}

const QString kX510 = QString(510, u'x');
const QString kEmoji = QStringLiteral("\U0001F600");

INSTANTIATE_TEST_SUITE_P(
    Texts, CutLibraryText,
    testing::Values(
        // 510 x and two 4-byte emoji: 2 bytes of the first one fit.
        CutCase{"UTF-8", kX510 + kEmoji + kEmoji, 512, kX510},
        CutCase{"UTF-8", QString(508, u'x') + kEmoji + kEmoji, 512, QString(508, u'x') + kEmoji},
        CutCase{"UTF-8", QString(511, u'x') + QStringLiteral("あ"), 512, QString(511, u'x')},
        CutCase{"UTF-8", QString(509, u'x') + QStringLiteral("あ"), 512, QString(509, u'x') + QStringLiteral("あ")},
        CutCase{"ANSI_X3.4-1968", QString(510, u'x') + QStringLiteral("ああ"), 512,
                QString(510, u'x')},
        CutCase{"EUC-JP", QString(511, u'x') + QStringLiteral("あい"), 512, QString(511, u'x')},
        CutCase{"EUC-JP", QString(510, u'x') + QStringLiteral("あい"), 512,
                QString(510, u'x') + QStringLiteral("あ")},
        CutCase{"Shift_JIS", QString(511, u'x') + QStringLiteral("こ"), 512, QString(511, u'x')},
        // A text that ends inside the buffer keeps all its characters.
        CutCase{"UTF-8", QStringLiteral("こんにちは"), 15, QStringLiteral("こんにちは")}));

struct LineCase {
  QString typed;
  QString shown;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << '"' << c.typed.toStdString() << '"'; }

class SingleLine : public testing::TestWithParam<LineCase> {};

// A text box takes one line: each line break (CR LF counting as one) and
// each tab that comes in is a blank; every other character stays.
TEST_P(SingleLine, BreaksAndTabsBecomeBlanks) {
  EXPECT_EQ(sample::SingleLineValidator::singleLine(GetParam().typed), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SingleLine,
    testing::Values(LineCase{"line1\nline2\tTab", "line1 line2 Tab"},
                    LineCase{"a\r\nb", "a b"}, LineCase{"a\rb", "a b"},
                    LineCase{"a\n\nb", "a  b"}, LineCase{"a\r\n\r\nb", "a  b"},
                    LineCase{"\nabc\n", " abc "}, LineCase{"a\vb\fc", "a b c"},
                    LineCase{QStringLiteral("a\u0085b\u2028c\u2029d"), "a b c d"},
                    LineCase{QStringLiteral("こんにちは\n世界"), QStringLiteral("こんにちは 世界")},
                    LineCase{"plain  text ", "plain  text "}));

// Where the cursor was, it stays, in the text made single-line.
TEST(SingleLine, KeepsTheCursorAtItsPlaceInTheText) {
  sample::SingleLineValidator validator(nullptr);
  QString text = QStringLiteral("ab\r\ncd\r\nef");
  int position = 8;  // before "ef"
  EXPECT_EQ(validator.validate(text, position), QValidator::Acceptable);
  EXPECT_EQ(text, "ab cd ef");
  EXPECT_EQ(position, 6);
}

}  // namespace
