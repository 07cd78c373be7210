#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tarvok {
namespace {

TEST(Text, SplitAllKeepsEmptyPieces) {
  EXPECT_EQ(splitAll("", '\n'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitAll("a\nb\n", '\n'), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(splitFields("  Linux  version\t6.1 \n"),
            (std::vector<std::string_view>{"Linux", "version", "6.1"}));
}

TEST(Text, TrimUnicodeSpace) {
  // Every white space character, alone around a word, goes at either end.
  const char* spaces[] = {" ",      "\t",     "\n",     "\r",     "\v",     "\f",     "\u0085",
                          "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                          "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                          "\u2029", "\u202f", "\u205f", "\u3000"};
  std::string all;
  for (const char* sp : spaces) {
    const std::string s = sp;
    EXPECT_EQ(trimUnicodeSpace(s + "x" + s), "x") << s;
    all += s;
  }
  EXPECT_EQ(trimUnicodeSpace(all + "1.2" + all + "3" + all), "1.2" + all + "3");
  EXPECT_EQ(trimUnicodeSpace(all), "");

  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"198.51.100.7\u00a0\n", "198.51.100.7"},
      // Not white space: zero-width space and joiner, byte-order mark.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u2060x\ufeff", "\u2060x\ufeff"},
      // Bytes that are not (whole) UTF-8 white space stay: a Latin-1 no-break
      // space, a cut-off sequence, a space character's tail after text.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"x\xC2", "x\xC2"},
      {"\xE3\x80x", "\xE3\x80x"},
      {"x\x80\x80", "x\x80\x80"},
      // The same bytes after a valid lead are another character.
      {"\u3000\u3001", "\u3001"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
  // The ASCII trim for system files leaves them alone.
  EXPECT_EQ(trimSpace("\u00a0x\u3000"), "\u00a0x\u3000");
}

TEST(Text, ParseInt64) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"30s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

TEST(Text, ScanPatternBlanksAndStops) {
  int64_t v = -1;
  // A blank in the pattern takes a run of blanks in the input.
  EXPECT_EQ(scanPattern("MemTotal:       16777216 kB", "MemTotal: %d kB", {&v}), 1);
  EXPECT_EQ(v, 16777216);
  // ...but at least one: "cpu  %d" must not match the per-core line "cpu0 ...".
  v = -1;
  EXPECT_EQ(scanPattern("cpu0 5 6", "cpu  %d", {&v}), 0);
  EXPECT_EQ(v, -1);
  // A line break is not a blank.
  EXPECT_EQ(scanPattern("a\n1", "a %d", {&v}), 0);
  EXPECT_EQ(scanPattern("a\r1", "a %d", {&v}), 0);
  // Values read before a mismatch are kept.
  int64_t a = 0, b = 0, c = 0;
  EXPECT_EQ(scanPattern("cpu  100 0 x 4", "cpu  %d %d %d %d", {&a, &b, &c}), 2);
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  // Fewer columns than the pattern: the rest stay untouched.
  a = b = c = 9;
  EXPECT_EQ(scanPattern("cpu  1 2", "cpu  %d %d %d", {&a, &b, &c}), 2);
  EXPECT_EQ(c, 9);
}

TEST(Text, ScanPatternFloats) {
  double x = 0, y = 0, z = 0;
  EXPECT_EQ(scanPattern("0.52 1.5e1 -3 4/120 999", "%f %f %f", {&x, &y, &z}), 3);
  EXPECT_DOUBLE_EQ(x, 0.52);
  EXPECT_DOUBLE_EQ(y, 15);
  EXPECT_DOUBLE_EQ(z, -3);
  x = 7;
  EXPECT_EQ(scanPattern("abc", "%f", {&x}), 0);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(scanPattern("12345.67 999.0\n", "%f", {&x}), 1);
  EXPECT_DOUBLE_EQ(x, 12345.67);
}

TEST(Text, ParseDecimalTakesTheWholeTextOrNothing) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"39.0438", 39.0438},
      {"-77.4874", -77.4874},
      {"+4.5e1", 45},
      {".5", 0.5},
      {"1.", 1},
      {"-.5E-1", -0.05},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << '"' << c.text << '"';

  // The scanner reads the same numbers from the front of a text: an "e"
  // without digits is left for the pattern.
  double x = 0;
  EXPECT_EQ(scanPattern("2e kB", "%fe kB", {&x}), 1);
  EXPECT_EQ(x, 2);
}

TEST(Text, ToUpperUnicodeDecodesEachLengthAndKeepsInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"de", "DE"},                  // one byte
      {"é", "É"},                    // two
      {"ж", "Ж"},                    // two, another block
      {"ａ", "Ａ"},                  // three (fullwidth)
      {"\U00010428", "\U00010400"},  // four (Deseret)
      // Bytes that are not UTF-8 stay as they are and the text around them
      // is still mapped: a lone lead, an overlong form, a surrogate, a stray
      // continuation byte, a lead above U+10FFFF.
      {"a\xC3", "A\xC3"},
      {"\xC0\xAFx", "\xC0\xAFX"},
      {"\xE0\x80\x80x", "\xE0\x80\x80X"},
      {"\xED\xA0\x80x", "\xED\xA0\x80X"},
      {"\x80ü", "\x80Ü"},
      {"\xF4\x90\x80\x80z", "\xF4\x90\x80\x80Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUpperUnicode(c.in), c.want) << c.in;
}

// What breaks a line or drives a terminal is escaped (for the log) or
// replaced (for a terminal table); everything else keeps its bytes.
TEST(Text, ControlCharactersAreEscapedOrReplacedAndNothingElse) {
  struct Case {
    std::string in, escaped, replaced;
  } cases[] = {
      {"", "", ""},
      // Unchanged: letters of any length, a dash, a backslash that only
      // looks like an escape.
      {"ação — 日本 \U0001F642 C:\\new \\x41", "ação — 日本 \U0001F642 C:\\new \\x41",
       "ação — 日本 \U0001F642 C:\\new \\x41"},
      // C0 and DEL.
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a?b?c?d"},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f", "???[2J?"},
      // C1 and the Unicode line and paragraph separators, one mark each.
      {"a\u0085b\u009b2J\u0080", "a\\u0085b\\u009b2J\\u0080", "a?b?2J?"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c", "a?b?c"},
      // Next to them, and inside a character, they are themselves.
      {"\u00a0\u00ff\u2027\u202a\u015b", "\u00a0\u00ff\u2027\u202a\u015b",
       "\u00a0\u00ff\u2027\u202a\u015b"},
      // Bytes that are no character: in C1's range a control, else kept (a
      // lone lead, an overlong line break whose second byte is stray, a cut
      // separator, a byte never in UTF-8).
      {"\x9b"
       "2J \x85",
       "\\x9b2J \\x85", "?2J ?"},
      {"\xc2 \xc0\x8a \xe2\x80 \xff", "\xc2 \xc0\\x8a \xe2\\x80 \xff", "\xc2 \xc0? \xe2? \xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.escaped) << c.in;
    EXPECT_EQ(replaceControls(c.in, '?'), c.replaced) << c.in;
  }
}

}  // namespace
}  // namespace tarvok
