// The monitor's task and the main loop's task use the engine at the same
// moment (the engine client keeps no shared state). Meant for the
// ThreadSanitizer build.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/dispatcher.h"
#include "monitor/monitor.h"
#include "probes/metrics.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/raw_servers.h"
#include "support/test_engine.h"

namespace tarvok {
namespace {

TEST(Concurrency, MonitorPassesBesideCommandsAndSamples) {
  testing::ContainerSetup setup;
  setup.name = "tarvok-busy";
  testing::ScopedContainer busy(setup);
  setup.name = "tarvok-down";
  setup.script = "exit 2";
  testing::ScopedContainer down(setup);
  ASSERT_TRUE(testing::waitFor([] { return testing::containerStatus("tarvok-down") == "exited"; }));
  testing::EnvGuard env;
  env.set("CONTROL_PLANE_URL", "http://127.0.0.1:" + std::to_string(testing::closedPort()));
  testing::LogCapture logs;

  MonitorState state;
  std::atomic<int> passes{0};
  std::jthread monitor([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      runMonitorPass(EngineClient::fromEnvironment(), state, 1);
      ++passes;
    }
  });
  int commands = 0;
  for (; commands < 20 || passes < 5; ++commands) {
    CommandRequest cmd;
    cmd.CommandID = std::to_string(commands);
    cmd.Action = commands % 5 == 4 ? "restart" : "logs";
    cmd.Target = busy.name();
    EXPECT_TRUE(executeCommand(EngineClient::fromEnvironment(), cmd).Success);
    EXPECT_GE(collectDetailedMetrics(HostFiles(), EngineClient::fromEnvironment()).DockerActive, 0);
  }
  monitor.request_stop();
  monitor.join();  // the state is read once its only user has ended
  EXPECT_TRUE(state.containers.at("tarvok-busy").seenHealthy);
  EXPECT_TRUE(!state.containers.contains("tarvok-down") ||
              !state.containers.at("tarvok-down").seenHealthy);
}

}  // namespace
}  // namespace tarvok
