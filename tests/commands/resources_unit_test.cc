// Reading the "ram_limit" and "cpus" arguments of "update_resources".

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "commands/resources.h"

namespace tarvok {
namespace {

TEST(RamToBytes, ReadsMegabytesGigabytesOrBytes) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"512m", 536870912},
      {"512M", 536870912},
      {"2G", 2147483648},
      {" 2g ", 2147483648},
      {"\t2g\r\n", 2147483648},
      {"1048576", 1048576},
      {"+1g", 1073741824},
      {"-1m", -1048576},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"8589934591g", 8589934591 * int64_t{1073741824}},
      {"-8589934592g", std::numeric_limits<int64_t>::min()},
      // Unreadable: 0.
      {"", 0},
      {"   ", 0},
      {"512mb", 0},
      {"1.5g", 0},
      {"1k", 0},
      {"512 m", 0},
      {"m", 0},
      {"g", 0},
      {"-g", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1e6", 0},
      {"2gg", 0},
      // A count that does not fit: 0.
      {"9223372036854775808", 0},
      {"8589934592g", 0},
      {"8796093022208m", 0},
      {"99999999999999999999m", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ramToBytes(c.in), c.want) << "input: '" << c.in << "'";
}

TEST(NanoCPUsFromText, ReadsADecimalNumberAboveZero) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1.5", 1500000000},
      {"0.25", 250000000},
      {"2", 2000000000},
      {"+0.5", 500000000},
      {".5", 500000000},
      {"1e-1", 100000000},
      {"0.1", 100000000},
      // Truncated toward zero; a positive value that truncates to 0 is
      // still a limit.
      {"0.0000000019", 1},
      {"1e-12", 0},
      {"9e9", 9000000000000000000},
      // No limit: zero, negative, not a number.
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 1.5", std::nullopt},
      {"1.5 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5cpus", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1p1", std::nullopt},
      {"nan", std::nullopt},
      // Too large for a signed 64-bit count, infinity included.
      {"9.3e9", std::nullopt},
      {"9223372037", std::nullopt},
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nanoCPUsFromText(c.in), c.want) << "input: '" << c.in << "'";
}

}  // namespace
}  // namespace tarvok
