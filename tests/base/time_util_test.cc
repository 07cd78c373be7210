#include "base/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/env_guard.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(TimeUtil, DurationsPrintLikeTheLog) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {2us, "2\xc2\xb5s"},
      {-30s, "-30s"},
      {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(TimeUtil, SettingDurationsParseOrAreRefused) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"180", 180s},
      {"0", 0s},
      {"90s", 90s},
      {"3m", 3min},
      {"1h30m", 90min},
      {"2h0m5s", 2h + 5s},
      {"500ms", 500ms},
      {"1m500ms", 60500ms},
      {"", std::nullopt},
      {"-5s", std::nullopt},
      {"1.5h", std::nullopt},
      {" 30s", std::nullopt},
      {"30s ", std::nullopt},
      {"30x", std::nullopt},
      {"h", std::nullopt},
      {"10d", std::nullopt},
      {"9223372036s", 9223372036s},
      {"9223372037s", std::nullopt},  // beyond int64 nanoseconds
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

TEST(TimeUtil, RFC3339AndLogStampFollowTheLocalZone) {
  // 2025-03-14 12:26:53 UTC.
  auto t = std::chrono::system_clock::from_time_t(1741955213);
  {
    testing::EnvGuard env;
    env.set("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(formatRFC3339Local(t), "2025-03-14T12:26:53Z");
    EXPECT_EQ(formatLogTimestamp(t), "2025/03/14 12:26:53");
  }
  {
    testing::EnvGuard env;
    env.set("TZ", "<-03>3");
    ::tzset();
    EXPECT_EQ(formatRFC3339Local(t), "2025-03-14T09:26:53-03:00");
    EXPECT_EQ(formatLogTimestamp(t), "2025/03/14 09:26:53");
    env.set("TZ", "<+0530>-5:30");
    ::tzset();
    EXPECT_EQ(formatRFC3339Local(t), "2025-03-14T17:56:53+05:30");
  }
  ::tzset();
}

TEST(TimeUtil, SaturatingAddStopsAtTheEndsOfTheClock) {
  using TP = std::chrono::steady_clock::time_point;
  using ns = std::chrono::nanoseconds;
  const TP max = TP::max(), min = TP::min();
  struct Case {
    TP start;
    ns d;
    TP want;
  } cases[] = {
      {TP(1h), 30s, TP(1h + 30s)},
      {TP(100ns), -30ns, TP(70ns)},
      {TP(5s), -10s, TP(-5s)},
      {max - 1ns, 1ns, max},
      {max - 1ns, 2ns, max},
      {max, ns::max(), max},
      {min + 1ns, -1ns, min},
      {min, -1ns, min},
      {min, ns::min(), min},
      // Opposite signs never overflow.
      {max, ns::min(), TP(-1ns)},
      {min, ns::max(), TP(-1ns)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturatingAdd(c.start, c.d), c.want)
        << c.start.time_since_epoch().count() << " + " << c.d.count();
  }
  // Coarser units whose count of nanoseconds alone overflows.
  EXPECT_EQ(saturatingAdd(TP(1h), std::chrono::seconds(9223372036)), max);
  EXPECT_EQ(saturatingAdd(TP(), std::chrono::hours::max()), max);
  EXPECT_EQ(saturatingAdd(TP(), std::chrono::hours::min()), min);
  EXPECT_EQ(saturatingAdd(TP(), std::chrono::seconds(-9223372037)), min);
  // A time point counted in seconds saturates at its own end.
  using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
  EXPECT_EQ(saturatingAdd(Seconds::max() - 1h, 24h), Seconds::max());
}

}  // namespace
}  // namespace tarvok
