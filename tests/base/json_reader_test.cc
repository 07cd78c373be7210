/*
 * Pins down how JSON text is read in three layers: repair of bad UTF-8, parsing into a Json value,
 * and binding of an object's members to typed fields. parseFirstJsonValue stops after one value
 * and keeps repeated keys, while parseJsonValue refuses trailing text and keeps the last of a
 * repeated key. The binder tests pass the first parser's result to Reply, whose read fills its
 * fields through JsonObjectBinder. A false result from that read does not mean nothing was set:
 * members of the right type are still stored.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace tarvok {
namespace {

TEST(SanitizeUtf8Test, ReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The replacement is counted per byte, not per broken sequence: the three bytes E0 80 AF become
  // three U+FFFD, and the two bytes of a cut-off E2 82 become two.
  const Case cases[] = {
      {"", ""},
      {"ação € 😀", "ação € 😀"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.want) << c.in;
}

TEST(ParseFirstJsonValueTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string body;
    Json want;
  };
  // A number ends where its grammar ends, so "01" gives 0 and leaves the 1 unread, just as
  // "123abc" gives 123. Outside a container, what follows the value is not looked at.
  const Case cases[] = {
      {R"({"a":1} garbage)", Json{{"a", 1}}},
      {"\r\n\t [1, 2]{\"next\":true}", Json{1, 2}},
      {"123abc", 123},
      {R"("x" "y")", "x"},
      {"null", nullptr},
      {"01", 0},
      {R"({"n":{"x":[{}, [], "s", false, -1.5e3]}})",
       Json::parse(R"({"n":{"x":[{}, [], "s", false, -1500.0]}})")},
  };
  for (const auto& c : cases) {
    auto r = parseFirstJsonValue(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    // Compared as text, so that member order counts too.
    EXPECT_EQ(r->dump(), c.want.dump()) << c.body;
  }
}

// A reply's repeated key is kept each time, for the binder to read each in
// turn; a whole value read on its own keeps the last, where it last appeared.
TEST(ParseFirstJsonValueTest, KeepsEveryMemberOfARepeatedKey) {
  const std::string body = R"({"a":1,"b":{"x":1,"x":"y"},"a":3})";
  auto first = parseFirstJsonValue(body);
  ASSERT_TRUE(first.ok());
  // Equality with the body shows that both the outer "a" and the nested "x" survive twice and in
  // place.
  EXPECT_EQ(first->dump(), body);
  auto whole = parseJsonValue(body);
  ASSERT_TRUE(whole.ok());
  // The first "a" is dropped rather than overwritten, so "a" now stands after "b".
  EXPECT_EQ(whole->dump(), R"({"b":{"x":"y"},"a":3})");
}

TEST(ParseFirstJsonValueTest, DecodesStringsLeniently) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A good pair joins into one code point: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
  // U+1F600. In the last row the first d800 has no partner and becomes U+FFFD, while the second
  // pairs with dc00 to give U+10000, the bytes F0 90 80 80.
  const Case cases[] = {
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e7\u20ac")", "\"\\/\b\f\n\r\tAç€"},
      {R"("\ud83d\ude00")", "😀"},
      // Surrogates that do not pair read as U+FFFD; the escape after a lone
      // high surrogate stands on its own.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u005a")", "\xEF\xBF\xBDZ"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    auto r = parseFirstJsonValue(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->get<std::string>(), c.want) << c.body;
  }
}

TEST(ParseFirstJsonValueTest, KeepsNumbersTheTextGives) {
  auto r = parseFirstJsonValue(
      R"([-0, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1e400, -1e400, 1e-400])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Json& a = *r;
  // An integer type would lose the sign of -0, so it must be read as a double. The sign bit is
  // tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(a[0].is_number_float() && std::signbit(a[0].get<double>()));
  EXPECT_EQ(a[1].get<uint64_t>(), 18446744073709551615u);
  // One past the uint64 maximum, and below it one past the int64 minimum, fall back to the nearest
  // double instead of wrapping or failing.
  EXPECT_EQ(a[2].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(a[3].get<double>(), -9223372036854775809.0);
  // Overflow is not a parse error: 1e400 becomes infinity and 1e-400 becomes zero. Refusing
  // infinity is left to the binder's number fields.
  EXPECT_EQ(a[4].get<double>(), INFINITY);
  EXPECT_EQ(a[5].get<double>(), -INFINITY);
  EXPECT_EQ(a[6].get<double>(), 0.0);
}

TEST(ParseFirstJsonValueTest, FailsWithoutACompleteFirstValue) {
  // "[01]" fails although a bare "01" is accepted as 0: inside the array the leftover 1 is neither
  // a comma nor a closing bracket.
  const std::string cases[] = {
      "",
      " \n ",
      "not json",
      R"({"a":)",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({,})",
      "[1,]",
      "[01]",
      "[1 2]",
      "tru",
      "nul!",
      "-",
      "1.",
      "1e+",
      "\"open",
      "\"ctl\x01\"",
      R"("\x")",
      R"("\u12G4")",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not white space
      "<html>404</html>",
  };
  for (const auto& body : cases) {
    auto r = parseFirstJsonValue(body);
    EXPECT_FALSE(r.ok()) << "accepted: " << body;
    // Guards the call to error(), which has a meaning only on failure; EXPECT above lets the loop
    // go on to the remaining bodies.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty()) << body;
    }
    // The stricter parser must refuse these too, since a body without a complete first value has
    // no whole value either.
    EXPECT_FALSE(parseJsonValue(body).ok()) << "accepted whole: " << body;
  }
}

TEST(ParseJsonValueTest, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string body;
    std::optional<Json> want;  // nullopt: refused
  };
  // The NUL row passes an explicit length of 3; built from the literal alone, the string would
  // stop at the NUL and be a valid "[]".
  const Case cases[] = {
      {R"({"a":1})", Json{{"a", 1}}},
      {" \t[1,2]\r\n \t", Json{1, 2}},
      {"null\n", nullptr},
      {R"({"countryCode":"de"} trailing)", std::nullopt},
      {"[1,2] x", std::nullopt},
      {"[1] [2]", std::nullopt},
      {R"({"a":1}{"b":2})", std::nullopt},
      {"123abc", std::nullopt},
      {"01", std::nullopt},
      {R"("x" "y")", std::nullopt},
      {std::string("[]\0", 3), std::nullopt},
      // Only JSON's own white space: no form feed, no Unicode spaces.
      {"[]\f", std::nullopt},
      {"[]\u00a0", std::nullopt},
      {"[]\xEF\xBB\xBF", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseJsonValue(c.body);
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << "accepted: " << c.body;
      // The same body still has a first value.
      EXPECT_TRUE(parseFirstJsonValue(c.body).ok()) << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->dump(), c.want->dump()) << c.body;
  }
  auto r = parseJsonValue("[1] x");
  ASSERT_FALSE(r.ok());
  // The position counts bytes from zero: in "[1] x" the bracket closes at 2, the space is at 3 and
  // the x at 4.
  EXPECT_EQ(r.error().message, "caractere inesperado 'x' depois do valor JSON (posição 4)");
}

TEST(ParseFirstJsonValueTest, LimitsNesting) {
  // Builds a well-formed body of the given depth, so that depth is the one reason it can be
  // refused. The limit is inclusive: 512 arrays pass and 513 do not.
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parseFirstJsonValue(nested(512)).ok());
  EXPECT_FALSE(parseFirstJsonValue(nested(513)).ok());
}

// The heartbeat reply's fields, as the control-plane code binds them.
struct Reply {
  std::string status;
  bool updateAvailable = false;
  std::string latestVersion;
  std::string commandID;
  std::string action;
  std::string target;
  std::map<std::string, std::string> args;
  // Tells an empty args object from an absent or null one, as the map is empty in all these cases.
  bool argsPresent = false;
  double latitude = 0;

  // Builds a new binder on each call, holding pointers to this object's members, so the object
  // must stay in place until read returns. Fields without a matching member keep the value they
  // had, which is why the tests start from a new Reply.
  bool read(const Json& j) {
    return JsonObjectBinder()
        .text("status", &status)
        .boolean("update_available", &updateAvailable)
        .text("latest_version", &latestVersion)
        .text("command_id", &commandID)
        .text("action", &action)
        .text("target", &target)
        .textMap("args", &args, &argsPresent)
        .number("latitude", &latitude)
        .read(j);
  }
};

// Parses the body and binds it, checking the binder's result against wantOk. The Reply is returned
// even when the read fails, so callers can check what was stored. It uses EXPECT because ASSERT
// needs a function returning void; if parsing fails, the caller gets the default fields.
Reply readReply(std::string_view body, bool wantOk) {
  Reply r;
  auto j = parseFirstJsonValue(body);
  EXPECT_TRUE(j.ok()) << body;
  if (j.ok()) {
    EXPECT_EQ(r.read(*j), wantOk) << body;
  }
  return r;
}

TEST(JsonObjectBinderTest, MatchesKeysExactlyElseWithoutCase) {
  // Unknown members are skipped whatever they hold: the nested null and the overflowing 1e400 do
  // not fail the read, though the same number under "latitude" would. Names inside args are data,
  // so "K" keeps its case.
  const Reply r =
      readReply(R"({"ACTION":"restart","Command_ID":"c-1","tArGeT":"web","Args":{"K":"v"},)"
                R"("Update_Available":true,"unknown":{"deep":[1,{"x":null}]},"extra":1e400})",
                true);
  EXPECT_EQ(r.action, "restart");
  EXPECT_EQ(r.commandID, "c-1");
  EXPECT_EQ(r.target, "web");
  EXPECT_EQ(r.args, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_TRUE(r.argsPresent);
  EXPECT_TRUE(r.updateAvailable);
}

TEST(JsonObjectBinderTest, MatchesKeysByUnicodeCaseFolding) {
  struct Case {
    const char* body;
    const char* kind;
    const char* status;
  } cases[] = {
      {R"({"\u212Aind":"k","\u017Ftatus":"s"})", "k", "s"},  // Kelvin sign, long s
      {R"({"KIND":"k","\u017FTATU\u017F":"s"})", "k", "s"},
      {R"({"k\u0131nd":"k","\u0130tatus":"s"})", "", ""},  // dotless i, dotted I
  };
  for (const Case& c : cases) {
    std::string kind, status;
    auto j = parseFirstJsonValue(c.body);
    ASSERT_TRUE(j.ok()) << c.body;
    ASSERT_TRUE(JsonObjectBinder().text("kind", &kind).text("status", &status).read(*j));
    EXPECT_EQ(kind, c.kind) << c.body;
    EXPECT_EQ(status, c.status) << c.body;
  }
  std::string acao;
  // Folding also covers letters outside ASCII: Ç and Ã in the member match ç and ã in the field
  // name.
  ASSERT_TRUE(JsonObjectBinder().text("a\u00E7\u00E3o", &acao).read(Json{{"A\u00C7\u00C3O", "x"}}));
  EXPECT_EQ(acao, "x");
}

TEST(JsonObjectBinderTest, PrefersExactKeyOverEarlierCaseInsensitiveField) {
  std::string lower, upper;
  // Each call makes a new binder over the same two strings, so what one read stores is still there
  // for the next.
  const auto bind = [&] { return JsonObjectBinder().text("name", &lower).text("Name", &upper); };
  ASSERT_TRUE(bind().read(Json{{"Name", "exact"}}));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "exact");
  // Without an exact field, the first registered one takes it.
  ASSERT_TRUE(bind().read(Json{{"NAME", "folded"}}));
  EXPECT_EQ(lower, "folded");
  // Still "exact" from the first read, as the binder does not clear a field that got no member.
  EXPECT_EQ(upper, "exact");
}

TEST(JsonObjectBinderTest, LaterMatchingMemberWins) {
  EXPECT_EQ(readReply(R"({"action":"a","ACTION":"b"})", true).action, "b");
  EXPECT_EQ(readReply(R"({"ACTION":"b","action":"a"})", true).action, "a");
  // An exact match gives no priority between members, only between fields: "Action" overwrites "a"
  // with "c", then the last "action" overwrites that.
  EXPECT_EQ(readReply(R"({"action":"a","Action":"c","action":"b"})", true).action, "b");
  // Maps collect the members of every matching key, a later one's value
  // winning for the same name; a later null takes the map away again.
  EXPECT_EQ(readReply(R"({"args":{"a":"1"},"ARGS":{"b":"2"}})", true).args,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Null on a map acts as a reset, clearing both the entries and the flag, while null on a text
  // field leaves an earlier value alone.
  const Reply dropped = readReply(R"({"args":{"a":"1"},"ARGS":null})", true);
  EXPECT_FALSE(dropped.argsPresent);
  EXPECT_TRUE(dropped.args.empty());
}

// Every occurrence of a repeated key is read in turn, as written: a later
// one wins, and one of the wrong type fails the read wherever it stands.
TEST(JsonObjectBinderTest, ReadsEachOccurrenceOfARepeatedKey) {
  using Args = std::map<std::string, std::string>;
  struct Case {
    const char* body;
    bool ok;
    const char* action;
    Args args;
  } cases[] = {
      {R"({"action":5,"action":"start"})", false, "start", {}},
      {R"({"action":"start","action":5})", false, "start", {}},
      {R"({"action":"stop","action":"start"})", true, "start", {}},
      {R"({"action":"start","action":null})", true, "start", {}},
      {R"({"args":{"a":"1","b":"2"},"args":{"a":"3"}})", true, "", {{"a", "3"}, {"b", "2"}}},
      {R"({"args":{"a":"1"},"args":{"a":2}})", false, "", {{"a", ""}}},
      {R"({"args":{"a":2,"a":"1"}})", false, "", {{"a", "1"}}},
      {R"({"args":{"a":"1","a":"2"}})", true, "", {{"a", "2"}}},
      {R"({"args":5,"args":{"a":"1"}})", false, "", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    const Reply r = readReply(c.body, c.ok);
    EXPECT_EQ(r.action, c.action) << c.body;
    EXPECT_EQ(r.args, c.args) << c.body;
  }
  // The same rule for a boolean: "yes" fails the read, and the true after it is still stored.
  const Reply flag = readReply(R"({"update_available":"yes","update_available":true})", false);
  EXPECT_TRUE(flag.updateAvailable);
}

TEST(JsonObjectBinderTest, NullLeavesMembersEmpty) {
  // Null counts as absent for text, boolean, map and number fields alike, and does not fail the
  // read.
  const Reply r = readReply(
      R"({"action":null,"update_available":null,"args":null,"latitude":null,"target":"t"})", true);
  EXPECT_EQ(r.action, "");
  EXPECT_FALSE(r.updateAvailable);
  EXPECT_FALSE(r.argsPresent);
  EXPECT_TRUE(r.args.empty());
  EXPECT_EQ(r.latitude, 0);
  EXPECT_EQ(r.target, "t");

  // Inside args a null value still creates its entry, with an empty text, so the name is not lost.
  const Reply withArgs = readReply(R"({"args":{"a":null,"b":"x"}})", true);
  EXPECT_TRUE(withArgs.argsPresent);
  EXPECT_EQ(withArgs.args, (std::map<std::string, std::string>{{"a", ""}, {"b", "x"}}));

  const Reply emptyArgs = readReply(R"({"args":{}})", true);
  EXPECT_TRUE(emptyArgs.argsPresent);
}

TEST(JsonObjectBinderTest, WrongTypeIsSkippedAndFailsTheRead) {
  struct Case {
    const char* body;
    const char* badMember;
  };
  // The bad member stands before, between or after the good ones, to show that the read neither
  // stops at it nor undoes what it stored earlier. badMember only labels failures.
  const Case cases[] = {
      {R"({"args":5,"action":"run","target":"t"})", "args"},
      {R"({"args":["a"],"action":"run","target":"t"})", "args"},
      {R"({"args":{"a":"1","n":2},"action":"run","target":"t"})", "args value"},
      {R"({"update_available":"true","action":"run","target":"t"})", "update_available"},
      {R"({"action":"run","command_id":7,"target":"t"})", "command_id"},
      {R"({"action":"run","status":{},"target":"t"})", "status"},
      {R"({"action":"run","latitude":"1.5","target":"t"})", "latitude"},
      {R"({"action":"run","latitude":1e400,"target":"t"})", "latitude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.badMember);
    const Reply r = readReply(c.body, false);
    EXPECT_EQ(r.action, "run");
    EXPECT_EQ(r.target, "t");
    EXPECT_FALSE(r.updateAvailable);
    EXPECT_EQ(r.commandID, "");
    // In the 1e400 row the parser gives infinity, which the binder refuses, leaving the default 0.
    EXPECT_EQ(r.latitude, 0);
  }
}

TEST(JsonObjectBinderTest, ReadsNumbersOfAnyForm) {
  EXPECT_EQ(readReply(R"({"latitude":-23})", true).latitude, -23.0);
  EXPECT_EQ(readReply(R"({"latitude":-23.5})", true).latitude, -23.5);
  // Too large for any 64-bit integer, so it reaches the binder as a double; the first case above
  // reaches it as an integer.
  EXPECT_EQ(readReply(R"({"latitude":12345678901234567890123})", true).latitude,
            12345678901234567890123.0);
}

TEST(JsonObjectBinderTest, RejectsNonObjects) {
  // A top-level null fails even though a null member is accepted: there is no object to read
  // members from.
  for (const char* body : {"[]", R"(["action"])", R"("x")", "5", "true", "null"}) {
    Reply r;
    auto j = parseFirstJsonValue(body);
    ASSERT_TRUE(j.ok()) << body;
    EXPECT_FALSE(r.read(*j)) << body;
  }
}

}  // namespace
}  // namespace tarvok
