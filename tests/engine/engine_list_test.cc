// The container listing read as a stream: which members of each element are
// taken, what is skipped, and which replies give no listing at all, however
// the reply is cut into pieces.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tarvok {
namespace {

using Listing = std::optional<std::vector<ListedContainer>>;

ListedContainer named(std::string state, std::string status, std::string id,
                      std::optional<std::string> firstName, bool hasNames = true) {
  return ListedContainer{std::move(state), std::move(status), std::move(id), hasNames,
                         std::move(firstName)};
}
ListedContainer unnamed(std::string state = "", std::string status = "", std::string id = "") {
  return named(std::move(state), std::move(status), std::move(id), std::nullopt, false);
}

std::string describe(const Listing& l) {
  if (!l) return "no listing";
  std::string out = std::to_string(l->size()) + " element(s):";
  for (const ListedContainer& c : *l) {
    out += " {State=" + c.State + " Status=" + c.Status + " Id=" + c.Id +
           " HasNames=" + (c.HasNames ? "1" : "0") +
           " FirstName=" + (c.FirstName ? "\"" + *c.FirstName + "\"" : "none") + "}";
  }
  return out;
}

// Feeds `body` in pieces of `size` bytes.
Listing readInPieces(std::string_view body, size_t size, size_t limit = kContainerListLimit) {
  ContainerListReader reader(limit);
  for (size_t at = 0; at < body.size(); at += size) {
    if (!reader.feed(body.substr(at, size))) break;
  }
  return reader.finish();
}

// U+FFFD, `n` times.
std::string replacements(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// `levels` arrays, one inside the other, with nothing in the innermost.
std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

struct Case {
  std::string body;
  Listing want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Element shapes.
      {"[]", std::vector<ListedContainer>{}},
      {R"j([{"Id":"4f1c9a7be2d0aa31","Names":["/web"],"Image":"nginx:1.25","Command":"nginx -g",)j"
       R"j("Created":1700000000,"Ports":[{"PrivatePort":80,"Type":"tcp"}],)j"
       R"j("Labels":{"com.example.team":"web"},"State":"running","Status":"Up 2 hours (healthy)",)j"
       R"j("HostConfig":{"NetworkMode":"default"},"NetworkSettings":{"Networks":{"bridge":)j"
       R"j({"IPAddress":"172.17.0.2","Aliases":null}}},"Mounts":[]},)j"
       R"j({"Id":"77","Names":["/db"],"State":"exited","Status":"Exited (1) 3 minutes ago"}])j",
       std::vector{named("running", "Up 2 hours (healthy)", "4f1c9a7be2d0aa31", "/web"),
                   named("exited", "Exited (1) 3 minutes ago", "77", "/db")}},
      // Members in any case; an exact key wins wherever it stands; of the
      // same key, the last one counts, whatever its value.
      {R"j([{"state":"exited","STATUS":"Exited (0)","iD":"abc","nAmEs":["/x"]}])j",
       std::vector{named("exited", "Exited (0)", "abc", "/x")}},
      {R"j([{"State":"running","state":"exited","STATE":"dead"}])j",
       std::vector{unnamed("running")}},
      {R"j([{"state":"exited","STATE":"dead","State":"running"}])j",
       std::vector{unnamed("running")}},
      {R"j([{"state":"exited","STATE":"dead"}])j", std::vector{unnamed("dead")}},
      {R"j([{"State":"running","State":7,"Names":["/a"],"Names":null}])j", std::vector{unnamed()}},
      {R"j([{"Names":[7],"names":["/b"]}])j", std::vector{named("", "", "", std::nullopt)}},
      {R"j([{"Stat":"running","States":"running","Ids":"x","Name":["/n"]}])j",
       std::vector{unnamed()}},
      // Missing members, nulls, values of other types.
      {"[{}]", std::vector{unnamed()}},
      {R"j([{"State":null,"Status":null,"Id":null,"Names":null}])j", std::vector{unnamed()}},
      {R"j([{"State":7,"Status":true,"Id":{"a":"b"},"Names":"/web"}])j", std::vector{unnamed()}},
      {R"j([{"State":["running"],"Status":{"s":"Up"},"Id":1.5,"Names":{"0":"/web"}}])j",
       std::vector{unnamed()}},
      // Names: the first element, when there is one and it is text.
      {R"j([{"Names":[],"Id":"0123456789abcdef"}])j",
       std::vector{unnamed("", "", "0123456789abcdef")}},
      {R"j([{"Names":["/a","/b"]},{"Names":["/a",null,7]},{"Names":[""]}])j",
       std::vector{named("", "", "", "/a"), named("", "", "", "/a"), named("", "", "", "")}},
      {R"j([{"Names":[null]},{"Names":[7]},{"Names":[{"n":"/x"}]},{"Names":[["/y"]]},)j"
       R"j({"Names":[false,"/z"]}])j",
       std::vector(5, named("", "", "", std::nullopt))},
      // Nested values are skipped, even where they hold the same keys.
      {R"j([{"Labels":{"State":"running","Names":["/evil"]},"Mounts":[{"Id":"m"}],)j"
       R"j("HostConfig":{"a":[[{"Status":"(unhealthy)"}]]},"State":"exited"}])j",
       std::vector{unnamed("exited")}},
      {"[{\"Labels\":{\"x\":" + nested(509) + "},\"State\":\"running\"}]",  // 512 levels
       std::vector{unnamed("running")}},
      {"[{\"Labels\":{\"x\":" + nested(510) + "},\"State\":\"running\"}]", std::nullopt},
      {R"j([{"n":-0.5e+10,"m":0,"k":[1,2.5,-3E-2,0e1,true,false,null],"s":"\"\\\/\b\f\n\r\t"}])j",
       std::vector{unnamed()}},
      // A key too long to keep matches nothing, and the rest is still read.
      {"[{\"" + std::string(5000, 'k') + "\":\"v\",\"State" + std::string(2000, ' ') +
           "\":1,\"State\":\"running\"}]",
       std::vector{unnamed("running")}},
      // Text as the agent reads it: escapes decoded, a lone surrogate and
      // invalid UTF-8 as U+FFFD.
      {R"j([{"\u0053tate":"run\u006eing","Names":["/caf\u00e9"],"Id":"\ud83d\ude00!"}])j",
       std::vector{named("running", "", "\xF0\x9F\x98\x80!", "/caf\xC3\xA9")}},
      {R"j([{"Id":"\ud800|\udc00|\ud800\u0041|\ud800\n|\ud800\ud800\udc00"}])j",
       std::vector{unnamed("", "",
                           replacements(1) + "|" + replacements(1) + "|" + replacements(1) + "A|" +
                               replacements(1) + "\n|" + replacements(1) + "\xF0\x90\x80\x80")}},
      {"[{\"Names\":[\"/a\xFF\xE2\x82\"],\"Id\":\"\xC3\xA9\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80"
       "\"}]",
       std::vector{named("", "", "\xC3\xA9" + replacements(10), "/a" + replacements(3))}},
      {" \r\n\t[ { \"State\" : \"running\" } , {} ]\n ",
       std::vector{unnamed("running"), unnamed()}},
      // Anything but one JSON array of objects: no listing.
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"j({"message":"Something went wrong"})j", std::nullopt},
      {R"j("[]")j", std::nullopt},
      {"[1]", std::nullopt},
      {"[{},null]", std::nullopt},
      {"[[]]", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"[{}] x", std::nullopt},
      {"[{}][]", std::nullopt},
      {"[{}]\xFF", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
      {"[{},]", std::nullopt},
      {"[,{}]", std::nullopt},
      {R"j([{"State":}])j", std::nullopt},
      {R"j([{"State" "x"}])j", std::nullopt},
      {R"j([{"State":"x",}])j", std::nullopt},
      {R"j([{State:"x"}])j", std::nullopt},
      {R"j([{"State":"x"])j", std::nullopt},
      {"[{\"Labels\":{\"a\":\"tab\tinside\"}}]", std::nullopt},
      {R"j([{"Labels":{"a":"\q"}}])j", std::nullopt},
      {R"j([{"Labels":{"a":"\u12G4"}}])j", std::nullopt},
      {R"j([{"Id":"\ud800\u12G4"}])j", std::nullopt},
      {R"j([{"Labels":{"a":tru}}])j", std::nullopt},
      {R"j([{"n":01}])j", std::nullopt},
      {R"j([{"n":1.}])j", std::nullopt},
      {R"j([{"n":-}])j", std::nullopt},
      {R"j([{"n":1e+}])j", std::nullopt},
      {R"j([{"n":.5}])j", std::nullopt},
      {R"j([{"n":+1}])j", std::nullopt},
  };
  return all;
}

TEST(ContainerList, ReadsTheMembersOfEachElementAndSkipsTheRest) {
  for (const Case& c : cases()) {
    const Listing got = containerListFromReply(c.body);
    EXPECT_EQ(got, c.want) << c.body.substr(0, 200) << "\n got: " << describe(got);
  }
}

TEST(ContainerList, PiecesOfEverySizeReadTheSame) {
  for (const Case& c : cases()) {
    if (c.body.size() > 2000) continue;  // the long ones: a few sizes below
    for (size_t size = 1; size <= c.body.size(); ++size) {
      const Listing got = readInPieces(c.body, size);
      ASSERT_EQ(got, c.want) << c.body << "\n in pieces of " << size << ": " << describe(got);
    }
  }
  for (const Case& c : cases()) {
    for (size_t size : {1, 7, 1000}) EXPECT_EQ(readInPieces(c.body, size), c.want) << size;
  }
}

TEST(ContainerList, AListingCutShortIsNoListing) {
  for (const Case& c : cases()) {
    if (!c.want || c.body.size() > 2000) continue;
    const size_t last = c.body.find_last_not_of(" \t\r\n");
    for (size_t cut = 0; cut <= last; ++cut) {
      const Listing got = containerListFromReply(std::string_view(c.body).substr(0, cut));
      ASSERT_FALSE(got.has_value()) << c.body << "\n cut at " << cut << ": " << describe(got);
    }
  }
}

TEST(ContainerList, AReplyPastTheLimitIsNoListingAndAHugeSkippedValueIsFine) {
  // A tenant's label of megabytes, written with escapes as the engine
  // writes "<" (six bytes each).
  std::string label;
  for (int i = 0; i < 1 << 20; ++i) label += "\\u003c";
  const std::string body =
      R"j([{"Labels":{"big":")j" + label + R"j("},"Names":["/big"],"State":"running"}])j";
  const Listing want = std::vector{named("running", "", "", "/big")};
  EXPECT_EQ(readInPieces(body, 16 * 1024, body.size()), want);
  EXPECT_EQ(readInPieces(body, 16 * 1024, body.size() - 1), std::nullopt);
  // The limit counts bytes, however they are cut.
  EXPECT_EQ(readInPieces("[{}]", 1, 4), std::vector{unnamed()});
  EXPECT_EQ(readInPieces("[{}]", 1, 3), std::nullopt);
  EXPECT_EQ(readInPieces("[{}] ", 5, 4), std::nullopt);
}

}  // namespace
}  // namespace tarvok
