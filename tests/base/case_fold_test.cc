// Matching without regard to case by Unicode simple case folding.

#include "base/case_fold.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace tarvok {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  appendUtf8(s, cp);
  return s;
}

TEST(CaseFold, FoldsEachCodePointToOne) {
  struct Case {
    char32_t in, folded;
  } cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'0', U'0'},
      {U'\u017F', U's'},       // long s
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u212B', U'\u00E5'},  // Ångström sign
      {U'\u00C7', U'\u00E7'},
      {U'\u00B5', U'\u03BC'},  // micro sign
      {U'\u03A3', U'\u03C3'},
      {U'\u03C2', U'\u03C3'},  // final sigma
      {U'\u1E9E', U'\u00DF'},  // capital sharp s: simple folding, not "ss"
      {U'\u00DF', U'\u00DF'},
      {U'\u0130', U'\u0130'},  // dotted I folds only in full
      {U'\u0131', U'\u0131'},
      {U'\uAB70', U'\u13A0'},  // Cherokee folds to capitals
      {U'\U00010400', U'\U00010428'},
      {U'\U0001E900', U'\U0001E922'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(simpleCaseFold(c.in)), static_cast<uint32_t>(c.folded))
        << std::hex << static_cast<uint32_t>(c.in);
  }
  // Folding twice changes nothing, and a code point matches what it folds to.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const char32_t f = simpleCaseFold(cp);
    ASSERT_EQ(simpleCaseFold(f), f) << std::hex << static_cast<uint32_t>(cp);
    if (f != cp) {
      ASSERT_TRUE(equalCaseFolded(utf8(cp), utf8(f))) << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

TEST(CaseFold, ComparesTextsCodePointByCodePoint) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"status", "status", true},
      {"status", "STATUS", true},
      {"Command_ID", "command_id", true},
      {"\u017Ftatus", "status", true},
      {"\u017FTATUS", "status", true},
      {"\u212Aind", "kind", true},
      {"kind", "\u212AIND", true},
      {"A\u00C7\u00C3O", "a\u00E7\u00E3o", true},
      {"\u03A3\u03C3\u03C2", "\u03C3\u03C2\u03A3", true},
      {"stra\u00DFe", "strasse", false},
      {"\u0130d", "id", false},
      {"k\u0131nd", "kind", false},
      {"status", "statu", false},
      {"statu", "status", false},
      {"", "", true},
      {"", "s", false},
      {"a[", "A{", false},  // only letters fold
      {"@", "`", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\xA7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalCaseFolded(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalCaseFolded(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tarvok
