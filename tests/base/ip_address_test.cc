#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvok {
namespace {

TEST(IPAddress, IPv4MappedIsTheSixteenByteFormOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    bool want;
  } cases[] = {
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, true},
      {"::ffff:0.0.0.0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, true},
      {"plain IPv4", {192, 0, 2, 1}, false},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"::192.0.2.1 (compatible, not mapped)",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1},
       false},
      {"::fffe:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1}, false},
      {"1::ffff:192.0.2.1", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, false},
      {"the prefix alone", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, false},
  };
  // A false row breaks the length, the zeros or the 0xff pair.
  for (const Case& c : cases) EXPECT_EQ(isIPv4Mapped(c.ip), c.want) << c.name;
}

}  // namespace
}  // namespace tarvok
