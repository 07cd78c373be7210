// The monitor's wait between passes at the largest interval it accepts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  MonitorState state;
  testing::LogCapture log;
  std::jthread monitor([&](std::stop_token stop) {
    runContainerMonitor(EngineClient::fromEnvironment(), settings, state, stop);
  });
  std::this_thread::sleep_for(300ms);
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[Monitor] Container monitor ativo "
                                     "(intervalo 2562047h47m16s, max 3 tentativas)"})
      << log.messages().size() << " lines";
}

}  // namespace
}  // namespace tarvok
