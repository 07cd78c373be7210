/*
 * Compares JSON output with exact expected text, from single strings and doubles up to whole
 * documents. JsonWriter adds keys, commas and nesting, while parseLooseJson and writeLooseJson
 * form a round trip that keeps numbers as first written. Where a table cannot cover the inputs,
 * seeded random loops check the property itself: the string tail found is the longest that fits,
 * and a double reads back to the same bits. The loose tests also use parseJsonValue as the
 * reference for which texts are refused and with what message.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/json_reader.h"
#include "base/loose_json.h"

namespace tarvok {
namespace {

// Wraps the appending function for one value, starting from an empty string; the result includes
// the surrounding quotes.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string jsonDouble(double v) {
  std::string out;
  appendJsonDouble(out, v);
  return out;
}

TEST(JsonStringTest, EscapesByWireRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text / ok", R"("plain text / ok")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      // U+2028, U+2029 escaped; the neighbouring U+202A is not.
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\"\\u2028\\u2029\xE2\x80\xAA\""},
      // Valid multibyte text, including a literal U+FFFD, passes unchanged.
      {"ação € 😀 \xEF\xBF\xBD", "\"ação € 😀 \xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      // Overlong, surrogate, above U+10FFFF: one \ufffd per byte.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // A cut-off sequence, at the end and before ASCII.
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xF0\x9F\x98x", R"("\ufffd\ufffd\ufffdx")"},
      {"\x80", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << "input: " << c.in;
    // The length must be that of the written form, quotes included, so it has to follow each
    // escaping rule above: "a" followed by 0xFF and "z" is 4 bytes of content with... 1 + 6 + 1 +
    // 2 = 10 bytes when written.
    EXPECT_EQ(jsonStringLength(c.in), c.want.size()) << "input: " << c.in;
  }
}

TEST(JsonStringTest, TailStartKeepsTheLongestEndThatFits) {
  struct Case {
    std::string in;
    size_t budget, start;
  };
  // The budget counts written bytes without the quotes. For "a", 0xFF, "z" the bad byte takes 6
  // and the z takes 1, so a budget of 7 starts at index 1 and a budget of 6 only at index 2. When
  // nothing fits, the start is the input's length, an empty tail.
  const Case cases[] = {
      {"abc", 3, 0},           {"abc", 2, 1}, {"abc", 0, 3},       {"a\xFFz", 7, 1},  // \ufffd z
      {"a\xFFz", 6, 2},        {"a<", 6, 1},  {"a\xC3\xA9", 2, 1},                    // é whole
      {"a\xC3\xA9", 1, 3},  // never half of it
      {"\xE2\x82x", 7, 1},  // a cut-off sequence is two bytes written apart
      {"a\xE2\x80\xA8", 6, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonStringTailStart(c.in, c.budget), c.start) << c.in << " " << c.budget;
  }

  // Random mixes of what writes differently: the tail found fits, writes as
  // the end of the whole, and no longer end that also does so fits.
  std::mt19937 rng(7);
  // The single bytes can join by chance into é (C3 A9) or U+2028 (E2 80 A8), or stay broken, so
  // cuts land inside whole and damaged characters alike.
  const std::string alphabet[] = {"a",    "\xFF", "\xC3", "\xA9", "\xE2",
                                  "\x80", "\xA8", "<",    "\n",   "\""};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (size_t n = rng() % 12; n > 0; --n) in += alphabet[rng() % std::size(alphabet)];
    const std::string whole = jsonString(in);
    // Ranges from nothing to more than the whole content, as whole also counts its two quotes.
    const size_t budget = rng() % (whole.size() + 1);
    const auto endOfWhole = [&](size_t from) {
      const std::string tail = jsonString(in.substr(from));
      return std::string_view(whole)
          .substr(0, whole.size() - 1)
          .ends_with(std::string_view(tail).substr(1, tail.size() - 2));
    };
    const size_t start = jsonStringTailStart(in, budget);
    ASSERT_LE(start, in.size());
    // The 2 removes the quotes, which the budget leaves out.
    EXPECT_LE(jsonStringLength(in.substr(start)) - 2, budget) << in;
    EXPECT_TRUE(endOfWhole(start)) << in;
    // Proves the tail is the longest: each earlier start must either change the text or exceed the
    // budget.
    for (size_t q = 0; q < start; ++q) {
      EXPECT_FALSE(endOfWhole(q) && jsonStringLength(in.substr(q)) - 2 <= budget)
          << in << " budget " << budget << ": " << q << " fits before " << start;
    }
  }
}

TEST(JsonDoubleTest, ShortestDigitsPlainOrExponent) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation is used from 1e-6 up to but not including 1e21, by magnitude, and exponents
  // outside that range. The rows just below each border show that the choice is made on the value
  // itself, not on a rounded one. NaN and the infinities have no JSON form and are written as 0.
  const Case cases[] = {
      {16, "16"},
      {15.5, "15.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},  // just below 1e21
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {-0.0000015, "-0.0000015"},
      {9.999999999999997e-7, "9.999999999999997e-7"},  // just below 1e-6
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDouble(c.in), c.want) << "value: " << c.in;
}

TEST(JsonDoubleTest, RandomValuesReadBackExactly) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random values, so that tiny, huge and subnormal numbers all get
    // their turn.
    const double v = std::bit_cast<double>(rng());
    // About one pattern in 2048 has all exponent bits set and is NaN or infinity; these are
    // written as 0 and cannot read back.
    if (!std::isfinite(v)) continue;
    const std::string s = jsonDouble(v);
    double back = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ec, std::errc{}) << s;
    // Without this check, from_chars could stop early and still report success.
    ASSERT_EQ(res.ptr, s.data() + s.size()) << s;
    // Comparing bits also tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;
    const double mag = std::fabs(v);
    // Restates the notation rule on its own; zero needs its own term because it lies below 1e-6
    // and is still written plainly.
    const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
    ASSERT_EQ(s.find('e') == std::string::npos, plain) << s;
  }
}

TEST(JsonWriterTest, PlacesCommasInNestedValues) {
  JsonWriter w;
  // The chain covers the places where a comma can go wrong: after an empty object or array, after
  // a nested value closes, between a key and its value, and around raw text, which is inserted
  // unchanged but still counts as an element.
  w.beginObject()
      .member("a", int64_t{1})
      .key("obj")
      .beginObject()
      .member("x", true)
      .key("empty")
      .beginObject()
      .endObject()
      .member("y", "t")
      .endObject()
      .key("list")
      .beginArray()
      .beginArray()
      .endArray()
      .beginArray()
      .integer(std::numeric_limits<int64_t>::min())
      .null()
      .endArray()
      .beginObject()
      .member("k", 1.5)
      .endObject()
      .raw(R"({"r":[1]})")
      .string("s")
      .endArray()
      .member("names", std::vector<std::string>{"p", "q"})
      .member("none", std::vector<std::string>{})
      .member("last", false)
      .endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"obj":{"x":true,"empty":{},"y":"t"},)"
                     R"("list":[[],[-9223372036854775808,null],{"k":1.5},{"r":[1]},"s"],)"
                     R"("names":["p","q"],"none":[],"last":false})");
}

TEST(JsonWriterTest, EscapesKeysAndWritesMapsInByteOrder) {
  // Order is decided on the raw key, before escaping: "<" (0x3C) comes before "B" (0x42). Sorted
  // by its written form, which starts with a backslash (0x5C), it would come after "B". Bytes
  // compare as unsigned, so é comes last.
  const std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}, {"\xC3\xA9", "e"},
                                                {"B", "3"}, {"_", "4"}, {"<", "5"}};
  JsonWriter w;
  w.beginObject()
      .member("m\"<", m)
      .member("empty", std::map<std::string, std::string>{})
      .endObject();
  EXPECT_EQ(std::move(w).str(), R"({"m\"\u003c":{"\u003c":"5","B":"3","_":"4","a":"1","b":"2",)"
                                "\"\xC3\xA9\":\"e\"},\"empty\":{}}");
}

// On a parse failure this records the error and returns an empty string, which matches no expected
// text in the table, so the comparison fails too.
std::string looseRoundTrip(std::string_view text) {
  auto parsed = parseLooseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? writeLooseJson(*parsed) : std::string();
}

TEST(LooseJsonTest, KeepsEveryNumberAsWrittenAndWritesMembersInByteOrder) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Numbers keep their spelling but strings do not: they are decoded and written again, so an
  // escaped slash comes back as a plain one.
  const Case cases[] = {
      {"null", "null"},
      {"[true,false,null]", "[true,false,null]"},
      // Numbers go back byte for byte: integers past 2^53 and past int64,
      // negative zero, fractions and exponents as written.
      {"[0,-0,16,16.0,1.0,-42,1.5e3,2.5E-3,1E+21,-0.0]",
       "[0,-0,16,16.0,1.0,-42,1.5e3,2.5E-3,1E+21,-0.0]"},
      {"[9007199254740993,9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9007199254740993,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[123456789012345678901234567890,1e400,-1e-400,0.30000000000000004]",
       "[123456789012345678901234567890,1e400,-1e-400,0.30000000000000004]"},
      {R"({"Healthcheck":{"Retries":1.0,"Interval":9223372036854775807},"Memory":-0})",
       R"({"Healthcheck":{"Interval":9223372036854775807,"Retries":1.0},"Memory":-0})"},
      // White space around a number is not part of it.
      {"[ 1 ,\t-2.50\n]", "[1,-2.50]"},
      // Texts that look like numbers stay texts, keys and values alike.
      {R"({"n":"n1","s":"s","1":"-1","":"","k":["2e3","s","n"]})",
       R"({"":"","1":"-1","k":["2e3","s","n"],"n":"n1","s":"s"})"},
      // Keys in byte order at every level (upper case first, then '_',
      // lower case, then bytes above 0x7f); arrays keep their order.
      {R"({"b":1,"a":{"z":[3,1,2],"B":{"y":0,"x":0}},"_":0,"A":0,"é":0})",
       R"({"A":0,"_":0,"a":{"B":{"x":0,"y":0},"z":[3,1,2]},"b":1,"é":0})"},
      {R"({"NanoCpus":1,"NanoCPUs":2,"Memory":3})", R"({"Memory":3,"NanoCPUs":2,"NanoCpus":1})"},
      // A repeated key keeps its last value, as the reader has it.
      {R"({"a":1,"b":2,"a":3.0})", R"({"a":3.0,"b":2})"},
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
      // Strings by the writer's escaping rules, keys included.
      {R"({"k<":"a\"b\\c\n\u0001<>&\u2028/\/"})",
       R"({"k\u003c":"a\"b\\c\n\u0001\u003c\u003e\u0026\u2028//"})"},
      {R"({"q\"":"\"",  "e\\" : 7})", R"({"e\\":7,"q\"":"\""})"},
      // Invalid UTF-8 is read as U+FFFD, which is then valid text.
      {"\"\xFFz\"", "\"\xEF\xBF\xBDz\""},
      {"[\"\xE2\",1]", "[\"\xEF\xBF\xBD\",1]"},
      // One value, white space around it allowed.
      {" {\"a\":1}\r\n", R"({"a":1})"},
      {"7", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(looseRoundTrip(c.in), c.want) << "input: " << c.in;
}

TEST(LooseJsonTest, RefusesWhatTheReaderRefusesWithItsMessage) {
  const char* texts[] = {
      "",
      "01",
      "1.",
      "-",
      "+1",
      ".5",
      "1e",
      "1e+",
      "-a",
      "[-]",
      "{1:2}",
      "{1}",
      R"({"a":1:2})",
      "[1 2]",
      "[1,]",
      R"(["a":1])",
      R"({"a" 1})",
      R"({"a":01})",
      R"({"a":1} trailing)",
      "[1",
      "\"abc",
      R"("\u12")",
      "nul",
      "[1true]",
      "[1\"a\"]",
      "{\"a\":-}",
  };
  for (const char* text : texts) {
    // The plain parser sets the expected result, so a text it began to accept would stop the test
    // here, before error() is read.
    const auto plain = parseJsonValue(text);
    ASSERT_FALSE(plain.ok()) << text;
    const auto loose = parseLooseJson(text);
    ASSERT_FALSE(loose.ok()) << text;
    // Equal messages mean a caller can switch between the two parsers without its error text
    // changing, including any position given in it.
    EXPECT_EQ(loose.error().message, plain.error().message) << text;
  }
}

TEST(LooseJsonTest, ParseWriteParseKeepsTheValue) {
  const char* texts[] = {
      R"({"Config":{"Env":["A=1","WORKERS=2"],"Labels":{"x":"y"},"Cmd":null},)"
      R"("HostConfig":{"Memory":67108864,"MemorySwap":4294967296,"NanoCpus":1.5e9,)"
      R"("ConsoleSize":[0,0],"Ratio":0.30000000000000004,"Tiny":5e-324,"Neg":-1}})",
      R"([1.7976931348623157e308,-2.5,"ação 😀",[[["deep"]]],{"":""}])",
  };
  for (const char* text : texts) {
    auto first = parseLooseJson(text);
    ASSERT_TRUE(first.ok()) << text;
    const std::string written = writeLooseJson(*first);
    auto second = parseLooseJson(written);
    ASSERT_TRUE(second.ok()) << written;
    // The same value, member order aside.
    EXPECT_EQ(nlohmann::json(*second), nlohmann::json(*first)) << written;
    // One write settles the form: sorted keys and fixed escapes do not change when read and
    // written again.
    EXPECT_EQ(writeLooseJson(*second), written);
  }
}

TEST(LooseJsonTest, RefusesNestingTooDeepForTheWriter) {
  // The writer recurses once per level: a record nested this deep is not
  // read, so it is never written (it overflowed the stack).
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"a":)";
  // Closes each level, so the text is well-formed and depth alone can be why it is refused.
  deep += "1" + std::string(10000, '}');
  EXPECT_FALSE(parseLooseJson(deep).ok());
}

TEST(LooseJsonTest, ReadNumbersKeepTheirTextAndSetNumbersFollowTheWriter) {
  auto parsed = parseLooseJson(R"({"n":[1,18446744073709551615,{"m":-3.0}],"t":"5"})");
  ASSERT_TRUE(parsed.ok());
  const Json& n = (*parsed)["n"];
  // A number read by the loose parser is not a number to the Json type, as the next check shows.
  // Code that inspects such a value has to ask isLooseNumber, since is_number would miss it.
  EXPECT_TRUE(isLooseNumber(n[0]));
  EXPECT_FALSE(n[0].is_number());
  EXPECT_EQ(looseNumberText(n[1]), "18446744073709551615");
  EXPECT_EQ(looseNumberText(n[2]["m"]), "-3.0");
  EXPECT_FALSE(isLooseNumber((*parsed)["t"]));
  // A text gives an empty result even when it looks like a number, so "5" and 5 stay apart.
  EXPECT_EQ(looseNumberText((*parsed)["t"]), "");
  // Numbers the agent sets: integers exactly, doubles by the float rule.
  Json obj = *parsed;
  // This is 2^53 + 1, which a double cannot hold; it must be written from the integer.
  obj["Memory"] = int64_t{9007199254740993};
  obj["Max"] = std::numeric_limits<uint64_t>::max();
  obj["Ratio"] = 1e21;
  // Both kinds can share one object: the values set here are formatted on writing, while those
  // under "n" keep their original text, and the new keys are sorted in with the old.
  EXPECT_EQ(writeLooseJson(obj),
            R"({"Max":18446744073709551615,"Memory":9007199254740993,"Ratio":1e+21,)"
            R"("n":[1,18446744073709551615,{"m":-3.0}],"t":"5"})");
}

}  // namespace
}  // namespace tarvok
