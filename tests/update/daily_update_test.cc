// The daily update schedule with an injected clock, sleep and installer,
// against a local control plane.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "update/daily_update.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::EnvGuard;
using testing::LogCapture;

Clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), cctz::utc_time_zone());
}

// A clock that only moves when the schedule sleeps; the loop is stopped on
// the `stopAt`-th sleep.
struct FakeTime {
  Clock::time_point now;
  std::vector<std::chrono::nanoseconds> sleeps;
  size_t stopAt = 1;
  std::stop_source stop;
  std::vector<std::pair<std::string, std::string>> installs;
  Status installResult = Error{"HTTP 404 ao baixar"};

  UpdateSchedule schedule(const std::string& zoneDirectory = "") {
    UpdateSchedule s;
    s.zoneDirectory = zoneDirectory;
    s.now = [this] { return now; };
    s.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      now += std::chrono::duration_cast<Clock::duration>(d);
      if (sleeps.size() >= stopAt) stop.request_stop();
    };
    s.install = [this](const std::string& url, const std::string& sha256) {
      installs.emplace_back(url, sha256);
      return installResult;
    };
    return s;
  }
};

TEST(DailyCheck, NextCheckIsTheComingThreeOClockInTheZone) {
  const cctz::time_zone zone = saoPauloZone();
  const auto local = [&](int y, int mo, int d, int h, int mi, int s) {
    return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), zone);
  };
  struct Case {
    Clock::time_point now;
    Clock::time_point next;
  };
  const std::vector<Case> cases{
      {local(2026, 12, 15, 2, 59, 59), utc(2026, 12, 15, 6, 0, 0)},
      {local(2026, 12, 15, 3, 0, 0), utc(2026, 12, 16, 6, 0, 0)},
      {local(2026, 12, 15, 10, 0, 0), utc(2026, 12, 16, 6, 0, 0)},
      {local(2026, 12, 31, 23, 0, 0), utc(2027, 1, 1, 6, 0, 0)},
      // Summer time of 2018 (UTC-2) comes from the zone database.
      {local(2018, 12, 15, 1, 0, 0), utc(2018, 12, 15, 5, 0, 0)},
  };
  for (const auto& c : cases) {
    FakeTime t;
    t.now = c.now;
    const ZonedTime next = nextDailyCheck(t.schedule());
    EXPECT_EQ(next.instant, c.next) << cctz::format("%F %T %z", c.now, zone);
    EXPECT_EQ(next.civil().hour(), 3);
  }
  // One nanosecond after 03:00 is also past it.
  FakeTime t;
  t.now = local(2026, 12, 15, 3, 0, 0) + 1ns;
  EXPECT_EQ(nextDailyCheck(t.schedule()).instant, utc(2026, 12, 16, 6, 0, 0));
  t.now = local(2026, 12, 15, 3, 0, 0) - 1ns;
  EXPECT_EQ(nextDailyCheck(t.schedule()).instant, utc(2026, 12, 15, 6, 0, 0));
}

TEST(DailyCheck, AtTheEndOfTheClocksRangeTheNextCheckIsNotInThePast) {
  // 19:47 in the zone on the clock's last day: the next 03:00 lies beyond
  // what the clock can hold, and a day added unchecked would wrap around.
  FakeTime t;
  t.now = Clock::time_point::max() - 1h;
  EXPECT_EQ(nextDailyCheck(t.schedule()).instant, Clock::time_point::max());
}

TEST(DailyCheck, WithoutAZoneDatabaseItIsThreeHoursBehindUTC) {
  testing::TempTree empty;
  FakeTime t;
  t.now = utc(2018, 12, 15, 4, 0, 0);  // 02:00 in the summer time of the real zone
  const ZonedTime next = nextDailyCheck(t.schedule(empty.path()));
  EXPECT_EQ(next.instant, utc(2018, 12, 15, 6, 0, 0));
  EXPECT_EQ(next.text(), "2018-12-15 03:00:00");
  EXPECT_EQ(cctz::format("%z", next.instant, next.zone), "-0300");
  EXPECT_EQ(timeInSaoPaulo(t.schedule(empty.path())).civil(),
            cctz::civil_second(2018, 12, 15, 1, 0, 0));
}

class DailyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttp();
    server_.server().Get("/cp/agent/latest",
                         [this](const httplib::Request&, httplib::Response& res) {
                           ++asked_;
                           res.status = status_;
                           res.set_content(reply_, "application/json");
                         });
    server_.start();
    env_.set("CONTROL_PLANE_URL", server_.baseURL() + "/cp");
    time_.now = cctz::convert(cctz::civil_second(2026, 12, 15, 10, 0, 0), saoPauloZone());
  }

  void run() {
    time_.stop = std::stop_source();
    dailyUpdateLoop(client_, time_.schedule(), time_.stop.get_token());
  }

  testing::TestServer server_;
  EnvGuard env_;
  HttpClient client_{std::chrono::seconds(10)};
  FakeTime time_;
  int status_ = 200;
  std::string reply_;
  int asked_ = 0;
};

TEST_F(DailyLoop, ChecksEveryDayAtThreeAndStaysOnItsVersion) {
  status_ = 404;
  reply_ = "<html><body>Not Found</body></html>";
  time_.stopAt = 3;
  LogCapture log;
  run();
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[Update] Proxima checagem diaria de versao: 2026-12-16 03:00:00 (America/Sao_Paulo)",
          "[Update] Ja estou na versao mais recente (1.2.0)",
          "[Update] Proxima checagem diaria de versao: 2026-12-17 03:00:00 (America/Sao_Paulo)",
          "[Update] Ja estou na versao mais recente (1.2.0)",
          "[Update] Proxima checagem diaria de versao: 2026-12-18 03:00:00 (America/Sao_Paulo)",
      }));
  ASSERT_EQ(time_.sleeps.size(), 3u);
  EXPECT_EQ(time_.sleeps[0], 17h);  // 10:00 to 03:00 the next day
  EXPECT_EQ(time_.sleeps[1], 24h);
  EXPECT_EQ(time_.sleeps[2], 24h);
  EXPECT_TRUE(time_.installs.empty());
}

TEST_F(DailyLoop, SameOrOlderOrEmptyVersionsAreNotInstalled) {
  for (const std::string reply :
       {R"({"latest_version":"1.2.0","download_url":"http://x/a"})",
        R"({"latest_version":"1.1.9"})", R"({"latest_version":""})", R"({})", "garbage"}) {
    reply_ = reply;
    time_.stopAt = time_.sleeps.size() + 2;
    LogCapture log;
    run();
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 3u) << reply;
    EXPECT_EQ(msgs[1], "[Update] Ja estou na versao mais recente (1.2.0)") << reply;
  }
  EXPECT_TRUE(time_.installs.empty());
}

TEST_F(DailyLoop, ANewerVersionIsInstalledAndAFailureEndsTheTask) {
  reply_ = R"({"latest_version":"1.3.0","sha256":"ab12"})";
  time_.stopAt = 10;
  LogCapture log;
  run();
  ASSERT_EQ(time_.installs.size(), 1u);
  EXPECT_EQ(time_.installs[0].first, "");  // no download_url: the installer's default
  EXPECT_EQ(time_.installs[0].second, "ab12");
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[Update] Proxima checagem diaria de versao: 2026-12-16 03:00:00 (America/Sao_Paulo)",
          "[Update] Nova versao 1.3.0 encontrada na checagem diaria. Aplicando...",
          "[Update] Erro no auto-update diario: HTTP 404 ao baixar",
      }));
  EXPECT_EQ(time_.sleeps.size(), 1u);
  EXPECT_FALSE(time_.stop.stop_requested());  // it ended on its own
}

TEST_F(DailyLoop, TransportFailureWaitsForTheNextDay) {
  env_.set("CONTROL_PLANE_URL", "http://127.0.0.1:1/cp");
  time_.stopAt = 2;
  LogCapture log;
  run();
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[1].starts_with(
      "[Update] Falha na checagem diaria: Get \"http://127.0.0.1:1/cp/agent/latest\": "))
      << msgs[1];
  EXPECT_EQ(msgs[2],
            "[Update] Proxima checagem diaria de versao: 2026-12-17 03:00:00 (America/Sao_Paulo)");
}

}  // namespace
}  // namespace tarvok
