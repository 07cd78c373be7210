// The monitor's wait between passes, on the simulated clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "monitor/monitor.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(MonitorLoop, TheLargestIntervalWaitsInsteadOfSpinning) {
  testing::EnvGuard env;
  env.set("AGENT_MONITOR", "1").set("MONITOR_INTERVAL", "9223372036");
  // Every pass would log a failed listing: no engine listens here.
  env.set("DOCKER_HOST", "unix:///tmp/tarvok-no-engine-here.sock");
  const MonitorSettings settings = readMonitorSettings();
  // Late in the clock's range, where the interval reaches past its end.
  SimulatedClock clock(Clock::WallTime{}, Clock::SteadyTime{} + 1000h);
  testing::LogCapture log;
  std::jthread monitor([&](std::stop_token stop) {
    runContainerMonitor(EngineClient::fromEnvironment(), settings, clock, stop);
  });
  // Time may run to just short of the end: a deadline wrapped into the past
  // would run pass after pass.
  clock.runUntil(Clock::SteadyTime::max() - 1ns);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.sleeperDeadlines(), std::vector<Clock::SteadyTime>{Clock::SteadyTime::max()});
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[Monitor] Container monitor ativo "
                                     "(intervalo 2562047h47m16s, max 3 tentativas)"})
      << log.messages().size() << " lines";
}

TEST(MonitorLoop, APassFollowsEachInterval) {
  testing::EnvGuard env;
  env.set("DOCKER_HOST", "unix:///tmp/tarvok-no-engine-here.sock");
  MonitorSettings settings;
  settings.enabled = true;
  SimulatedClock clock;
  const Clock::SteadyTime start = clock.now();
  testing::LogCapture log;
  std::jthread monitor([&](std::stop_token stop) {
    runContainerMonitor(EngineClient::fromEnvironment(), settings, clock, stop);
  });
  clock.runUntil(start + 95s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.sleeperDeadlines(), std::vector<Clock::SteadyTime>{start + 120s});
  monitor.request_stop();
  monitor.join();
  const std::string failed = "[Monitor] Falha ao listar containers (docker socket acessivel?)";
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[Monitor] Container monitor ativo (intervalo 30s, max 3 tentativas)", failed,
                failed, failed}));
}

}  // namespace
}  // namespace tarvok
