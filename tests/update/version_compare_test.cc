#include "update/version_compare.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

TEST(VersionCompareTest, NewerThan) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      // Components compare as numbers, position by position.
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"2.0.0", "1.99.99", true},
      {"1.2.1", "1.2.0", true},
      {"1.2.0", "1.2.0", false},
      {"1.1.9", "1.2.0", false},
      {"1.02.0", "1.2.0", false},
      {"1.2.0", "1.02.0", false},
      // One leading lower-case v, on either side.
      {"v1.3.0", "1.2.0", true},
      {"1.3.0", "v1.2.0", true},
      {"v1.2.0", "1.2.0", false},
      {"V1.3.0", "1.2.0", false},
      {"vv1.3.0", "1.2.0", false},
      {"vv1.3.0", "0.3.0", false},
      // Missing components are 0; a fourth is never looked at.
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"1", "0.9.9", true},
      {"1.2.0.9", "1.2.0", false},
      {"1.2.0", "1.2.0.9", false},
      {"1.2.0.x", "1.2.0", false},
      // Anything but a plain integer counts as 0.
      {"1.2.1-rc1", "1.2.0", false},
      {"1.3.0-beta", "1.2.0", true},
      {"1.2.0", "1.2.1-rc1", false},
      {"", "1.2.0", false},
      {"1.2.0", "", true},
      {"", "", false},
      {"v", "0.0.0", false},
      {"1..1", "1.0.0", true},
      {"1. 3.0", "1.2.0", false},
      {"1.2.1 ", "1.2.0", false},
      {"1.2.x", "1.2.0", false},
      {"1.2.0x1", "1.2.0", false},
      {"0x1.0.0", "0.0.0", false},
      // Signs are part of the number.
      {"+1.3.0", "1.2.0", true},
      {"1.+3.0", "1.2.0", true},
      {"-1.0.0", "0.0.0", false},
      {"0.0.0", "-1.0.0", true},
      {"1.-1.0", "1.0.0", false},
      {"+.0.0", "0.0.0", false},
      {"-.0.0", "-1.0.0", true},
      // Beyond int64: the nearest end of the range.
      {"99999999999999999999.0.0", "9223372036854775806.0.0", true},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", false},
      {"9223372036854775807.0.0", "99999999999999999999.0.0", false},
      {"1.99999999999999999999.0", "1.9223372036854775807.1", false},
      {"-99999999999999999999.0.0", "-9223372036854775807.0.0", false},
      {"-9223372036854775807.0.0", "-99999999999999999999.0.0", true},
      {"-99999999999999999999.0.0", "-9223372036854775808.0.0", false},
      {"-99999999999999999999.1.0", "-9223372036854775808.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewerVersion(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace tarvok
