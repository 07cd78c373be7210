// The daily update schedule on a simulated clock with an injected
// installer, against a local control plane.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "update/daily_update.h"
#include "update/update_state.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using WallTime = Clock::WallTime;
using testing::EnvGuard;
using testing::LogCapture;

WallTime utc(int y, int mo, int d, int h, int mi, int s) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), cctz::utc_time_zone());
}

WallTime localTime(int y, int mo, int d, int h, int mi, int s) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), saoPauloZone());
}

TEST(DailyCheck, NextCheckIsTheComingThreeOClockInTheZone) {
  const cctz::time_zone zone = saoPauloZone();
  const auto local = [&](int y, int mo, int d, int h, int mi, int s) {
    return cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), zone);
  };
  struct Case {
    WallTime now;
    WallTime next;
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
    SimulatedClock clock(c.now);
    const ZonedTime next = nextDailyCheck(clock);
    EXPECT_EQ(next.instant, c.next) << cctz::format("%F %T %z", c.now, zone);
    EXPECT_EQ(next.civil().hour(), 3);
  }
  // One nanosecond after 03:00 is also past it.
  SimulatedClock after(local(2026, 12, 15, 3, 0, 0) + 1ns);
  EXPECT_EQ(nextDailyCheck(after).instant, utc(2026, 12, 16, 6, 0, 0));
  SimulatedClock before(local(2026, 12, 15, 3, 0, 0) - 1ns);
  EXPECT_EQ(nextDailyCheck(before).instant, utc(2026, 12, 15, 6, 0, 0));
}

TEST(DailyCheck, SpreadGivesEachHostAFixedOffsetWithinTheWindow) {
  struct Case {
    std::string host;
    std::chrono::nanoseconds spread;
  };
  const std::vector<Case> cases{
      {"vps-01", 0ns},   {"vps-01", -1h}, {"vps-01", 1ns}, {"vps-01", 1s},  {"vps-01", 30min},
      {"vps-02", 30min}, {"", 6h},        {"a", 6h},       {"vps-01", 24h}, {"vps-01", 72h},
  };
  for (const auto& c : cases) {
    const auto offset = dailyCheckOffset(c.host, c.spread);
    SCOPED_TRACE(c.host + " " + std::to_string(c.spread.count()));
    EXPECT_EQ(dailyCheckOffset(c.host, c.spread), offset);  // stable
    EXPECT_GE(offset, 0ns);
    if (c.spread <= 0ns) {
      EXPECT_EQ(offset, 0ns);
    } else {
      EXPECT_LT(offset, std::min<std::chrono::nanoseconds>(c.spread, 24h));
    }
  }
  // The same on every build and start: derived from the name alone.
  EXPECT_EQ(dailyCheckOffset("vps-01", 1h), std::chrono::nanoseconds(1242582577556));
  // A fleet is actually spread: 50 hosts within an hour fall on many minutes.
  std::set<int64_t> minutes;
  for (int i = 0; i < 50; ++i) {
    minutes.insert(std::chrono::duration_cast<std::chrono::minutes>(
                       dailyCheckOffset("vps-" + std::to_string(i), 1h))
                       .count());
  }
  EXPECT_GT(minutes.size(), 25u);

  // 0 keeps plain 03:00; an offset moves the check, today or the next day.
  const auto local = [](int d, int h, int mi) { return localTime(2026, 12, d, h, mi, 0); };
  struct Next {
    WallTime now;
    std::chrono::nanoseconds offset;
    WallTime next;
    std::string text;
  };
  const std::vector<Next> nexts{
      {local(15, 2, 0), 0ns, local(15, 3, 0), "2026-12-15 03:00:00"},
      {local(15, 2, 0), 77min, local(15, 4, 17), "2026-12-15 04:17:00"},
      {local(15, 4, 17), 77min, local(16, 4, 17), "2026-12-16 04:17:00"},
      // 23 h after 03:00 is 02:00 of the next day: seen at 01:00, that is
      // still yesterday's check.
      {local(15, 1, 0), 23h, local(15, 2, 0), "2026-12-15 02:00:00"},
      {local(15, 2, 30), 23h, local(16, 2, 0), "2026-12-16 02:00:00"},
  };
  for (const auto& n : nexts) {
    SimulatedClock clock(n.now);
    const ZonedTime next = nextDailyCheck(clock, "", n.offset);
    EXPECT_EQ(next.instant, n.next) << n.text;
    EXPECT_EQ(next.text(), n.text);
  }
}

TEST(DailyCheck, AtTheEndOfTheClocksRangeTheNextCheckIsNotInThePast) {
  // 19:47 in the zone on the clock's last day: the next 03:00 lies beyond
  // what the clock can hold, and a day added unchecked would wrap around.
  SimulatedClock clock(WallTime::max() - 1h);
  EXPECT_EQ(nextDailyCheck(clock).instant, WallTime::max());
}

TEST(DailyCheck, WithoutAZoneDatabaseItIsThreeHoursBehindUTC) {
  testing::TempTree empty;
  SimulatedClock clock(utc(2018, 12, 15, 4, 0, 0));  // 02:00 in the summer time of the real zone
  const ZonedTime next = nextDailyCheck(clock, empty.path());
  EXPECT_EQ(next.instant, utc(2018, 12, 15, 6, 0, 0));
  EXPECT_EQ(next.text(), "2018-12-15 03:00:00");
  EXPECT_EQ(cctz::format("%z", next.instant, next.zone), "-0300");
  EXPECT_EQ(timeInSaoPaulo(clock, empty.path()).civil(), cctz::civil_second(2018, 12, 15, 1, 0, 0));
}

class DailyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttp();
    server_.server().Get("/cp/agent/latest",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           asked_.push_back(clock_.wallNow());
                           res.status = status_;
                           res.set_content(reply_, "application/json");
                         });
    server_.start();
    env_.set("CONTROL_PLANE_URL", server_.baseURL() + "/cp");
  }

  UpdateSchedule schedule() {
    UpdateSchedule s;
    s.install = [this](const std::string& url, const std::string& sha256,
                       const std::string& version) {
      installs_.push_back({url, sha256, version});
      return Status(Error{"HTTP 404 ao baixar"});
    };
    s.stateDir = state_.path();
    s.status = &recorder_;
    return s;
  }

  // Runs the loop while simulated time runs through the next `checks` daily
  // check times, and stops it once it sleeps beyond them. True when it ended
  // on its own instead; `sleepingUntil_` holds where it slept.
  bool runThroughChecks(int checks) {
    const auto toNext = nextDailyCheck(clock_).instant - clock_.wallNow();
    clock_.runUntil(clock_.now() + toNext + (checks - 1) * 24h);
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::jthread loop([&] {
      dailyUpdateLoop(client_, clock_, schedule(), stop.get_token());
      ended = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!ended && !clock_.waitForSleepers(1, 10ms)) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the loop neither slept past the last check nor ended";
        break;
      }
    }
    const bool onItsOwn = ended;
    sleepingUntil_ = clock_.sleeperDeadlines();
    stop.request_stop();
    loop.join();
    return onItsOwn;
  }

  std::vector<WallTime> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // 10:00 in the zone.
  SimulatedClock clock_{localTime(2026, 12, 15, 10, 0, 0)};
  testing::TestServer server_;
  EnvGuard env_;
  HttpClient client_{std::chrono::seconds(10)};
  std::mutex mu_;
  int status_ = 200;
  std::string reply_;
  std::vector<WallTime> asked_;
  std::vector<std::vector<std::string>> installs_;  // url, sha256, version
  testing::TempTree state_;
  std::vector<Clock::SteadyTime> sleepingUntil_;
  StatusRecorder recorder_{"1.2.0", 1, WallTime{}, 30s};
};

TEST_F(DailyLoop, ChecksEveryDayAtThreeAndStaysOnItsVersion) {
  status_ = 404;
  reply_ = "<html><body>Not Found</body></html>";
  const Clock::SteadyTime start = clock_.now();
  LogCapture log;
  EXPECT_FALSE(runThroughChecks(2));
  EXPECT_EQ(asked(), (std::vector<WallTime>{localTime(2026, 12, 16, 3, 0, 0),
                                            localTime(2026, 12, 17, 3, 0, 0)}));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[Update] Proxima checagem diaria de versao: 2026-12-16 03:00:00 (America/Sao_Paulo)",
          "[Update] Ja estou na versao mais recente (1.2.0)",
          "[Update] Proxima checagem diaria de versao: 2026-12-17 03:00:00 (America/Sao_Paulo)",
          "[Update] Ja estou na versao mais recente (1.2.0)",
          "[Update] Proxima checagem diaria de versao: 2026-12-18 03:00:00 (America/Sao_Paulo)",
      }));
  // 10:00 to 03:00 the next day, then a day each.
  EXPECT_EQ(sleepingUntil_, std::vector<Clock::SteadyTime>{start + 17h + 24h + 24h});
  EXPECT_TRUE(installs_.empty());
}

TEST_F(DailyLoop, SameOrOlderOrEmptyVersionsAreNotInstalled) {
  for (const std::string reply :
       {R"({"latest_version":"1.2.0","download_url":"http://x/a"})",
        R"({"latest_version":"1.1.9"})", R"({"latest_version":""})", R"({})", "garbage"}) {
    reply_ = reply;
    LogCapture log;
    EXPECT_FALSE(runThroughChecks(1));
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 3u) << reply;
    EXPECT_EQ(msgs[1], "[Update] Ja estou na versao mais recente (1.2.0)") << reply;
  }
  EXPECT_EQ(asked().size(), 5u);
  EXPECT_TRUE(installs_.empty());
}

TEST_F(DailyLoop, ANewerVersionIsInstalledAndAFailureEndsTheTask) {
  reply_ = R"({"latest_version":"1.3.0","sha256":"ab12"})";
  LogCapture log;
  EXPECT_TRUE(runThroughChecks(10));  // it ended on its own
  ASSERT_EQ(installs_.size(), 1u);
  // No download_url: the installer's default; the version goes to the
  // script, which waits for it.
  EXPECT_EQ(installs_[0], (std::vector<std::string>{"", "ab12", "1.3.0"}));
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "[Update] Proxima checagem diaria de versao: 2026-12-16 03:00:00 (America/Sao_Paulo)",
          "[Update] Nova versao 1.3.0 encontrada na checagem diaria. Aplicando...",
          "[Update] Erro no auto-update diario: HTTP 404 ao baixar",
      }));
  EXPECT_EQ(asked(), std::vector<WallTime>{localTime(2026, 12, 16, 3, 0, 0)});
}

// A version put back after a failed start is not installed again by the
// daily check; a newer one is.
TEST_F(DailyLoop, ARolledBackVersionIsSkipped) {
  state_.write("rolled-back", "1.3.0\n");
  for (const std::string offered : {"1.3.0", "v1.3"}) {
    reply_ = R"({"latest_version":")" + offered + R"("})";
    LogCapture log;
    EXPECT_FALSE(runThroughChecks(1));
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1], "[Update] Versao " + offered +
                           " foi revertida neste host; a checagem diaria nao a instala de novo");
  }
  EXPECT_TRUE(installs_.empty());

  reply_ = R"({"latest_version":"1.3.1"})";
  EXPECT_TRUE(runThroughChecks(1));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0][2], "1.3.1");
}

// What the status command shows: the next check, how the last one ended,
// and an installation that failed.
TEST_F(DailyLoop, ReportsEachCheckAndAFailedInstallation) {
  reply_ = R"({"latest_version":"1.1.9"})";
  EXPECT_FALSE(runThroughChecks(1));
  AgentStatus s = recorder_.snapshot(clock_.wallNow());
  ASSERT_TRUE(s.dailyCheck);
  EXPECT_EQ(s.dailyCheck->next, localTime(2026, 12, 17, 3, 0, 0));
  EXPECT_EQ(s.dailyCheck->last, localTime(2026, 12, 16, 3, 0, 0));
  EXPECT_EQ(s.dailyCheck->lastResult, "current");
  EXPECT_EQ(s.dailyCheck->lastVersion, "1.1.9");
  EXPECT_FALSE(s.update);

  env_.set("CONTROL_PLANE_URL", "http://127.0.0.1:1/cp");
  EXPECT_FALSE(runThroughChecks(1));
  s = recorder_.snapshot(clock_.wallNow());
  EXPECT_EQ(s.dailyCheck->lastResult, "error");
  EXPECT_TRUE(s.dailyCheck->lastError.starts_with("Get \"http://127.0.0.1:1/cp/agent/latest\": "))
      << s.dailyCheck->lastError;

  env_.set("CONTROL_PLANE_URL", server_.baseURL() + "/cp");
  reply_ = R"({"latest_version":"1.3.0"})";
  EXPECT_TRUE(runThroughChecks(1));
  s = recorder_.snapshot(clock_.wallNow());
  EXPECT_EQ(s.dailyCheck->lastResult, "newer");
  ASSERT_TRUE(s.update);
  EXPECT_EQ(s.update->source, "daily");
  EXPECT_EQ(s.update->version, "1.3.0");
  EXPECT_EQ(s.update->outcome, "error");
  EXPECT_EQ(s.update->error, "HTTP 404 ao baixar");
}

TEST_F(DailyLoop, TransportFailureWaitsForTheNextDay) {
  env_.set("CONTROL_PLANE_URL", "http://127.0.0.1:1/cp");
  LogCapture log;
  EXPECT_FALSE(runThroughChecks(1));
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[1].starts_with(
      "[Update] Falha na checagem diaria: Get \"http://127.0.0.1:1/cp/agent/latest\": "))
      << msgs[1];
  EXPECT_EQ(msgs[2],
            "[Update] Proxima checagem diaria de versao: 2026-12-17 03:00:00 (America/Sao_Paulo)");
}

TEST_F(DailyLoop, AStopRequestEndsTheWaitForTheNextCheck) {
  LogCapture log;
  EXPECT_FALSE(runThroughChecks(0));  // stopped while it waits for the first check
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[Update] Proxima checagem diaria de versao: "
                                                     "2026-12-16 03:00:00 (America/Sao_Paulo)"});
  EXPECT_TRUE(asked().empty());

  // On the real clock too: hours before the check, a stop ends the wait.
  RealClock real;
  const auto started = std::chrono::steady_clock::now();
  std::jthread loop(
      [&](std::stop_token stop) { dailyUpdateLoop(client_, real, schedule(), stop); });
  std::this_thread::sleep_for(100ms);
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(asked().empty());
}

}  // namespace
}  // namespace tarvok
