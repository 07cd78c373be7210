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

}  // namespace
}  // namespace tarvok
