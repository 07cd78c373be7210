// The built agent against the private test engine and a local control
// plane, with the monitor on: after a command and an escalation, the status
// command shows both, as a table and as JSON.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/agent_status.h"
#include "engine/engine.h"
#include "support/agent_process.h"
#include "support/run_binary.h"
#include "support/test_engine.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(AgentBinaryStatus, ShowsTheLastCommandAndAnEscalation) {
  std::atomic<int> heartbeats{0};
  std::atomic<int> alerts{0};
  std::atomic<int> responses{0};
  testing::TestServer plane;
  plane.server().Post("/agent/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
    // The first reply carries a command; the others nothing.
    res.set_content(heartbeats++ == 0 ? R"({"status":"ok","command_id":"cmd-logs-1",)"
                                        R"("action":"logs","target":"tarvok-e2e-status"})"
                                      : R"({"status":"ok"})",
                    "application/json");
  });
  plane.server().Post("/agent/metrics",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  plane.server().Post("/agent/command/response",
                      [&](const httplib::Request&, httplib::Response& res) {
                        ++responses;
                        res.status = 200;
                      });
  plane.server().Post("/agent/monitor-alert", [&](const httplib::Request&, httplib::Response& res) {
    ++alerts;
    res.set_content("{}", "application/json");
  });
  plane.server().Get("/ip",
                     [](const auto&, auto& res) { res.set_content("198.51.100.4", "text/plain"); });
  plane.start();

  // Up at first; the monitor's restart (the second run) exits at once.
  testing::ContainerSetup setup;
  setup.name = "tarvok-e2e-status";
  setup.script =
      "n=$(cat /starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /starts; "
      "if [ $n = 2 ]; then exit 3; fi; trap 'exit 0' TERM; while true; do sleep 1; done";
  testing::ScopedContainer web(setup);

  char pattern[] = "/tmp/tarvok-status-e2e-XXXXXX";
  const std::string scratch = ::mkdtemp(pattern);
  const std::string runDir = scratch + "/run";
  const std::string url = "http://agent:s3cret@127.0.0.1:" + std::to_string(plane.port());
  {
    testing::AgentProcess agent(
        TARVOK_AGENT_BINARY,
        {"AGENT_MONITOR=1", "MONITOR_INTERVAL=1", "AGENT_MONITOR_MAX_TRIES=2",
         "CONTROL_PLANE_URL=" + url, "AGENT_PUBLIC_IP_URL=" + plane.baseURL() + "/ip",
         "AGENT_REGION=SA", "RUNTIME_DIRECTORY=" + runDir,
         "STATE_DIRECTORY=" + scratch + "/state"});
    const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + runDir};

    // Written at start, before any cycle.
    ASSERT_TRUE(
        testing::waitFor([&] { return std::filesystem::exists(runDir + "/status.json"); }, 10000))
        << agent.output();
    const testing::BinaryRun early = testing::runBinary(TARVOK_AGENT_BINARY, {"status"}, env);
    EXPECT_EQ(early.exitCode, 0) << early.err;
    EXPECT_NE(early.out.find("\nheartbeat    none yet\n"), std::string::npos) << early.out;

    // Seen healthy by a pass or two, then made to fail: restarted once, then
    // escalated.
    ASSERT_TRUE(testing::waitFor(
        [&] {
          return agent.output().find("[Monitor] Container monitor ativo") != std::string::npos;
        },
        10000));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-e2e-status/stop"));
    ASSERT_TRUE(testing::waitFor([&] { return alerts > 0; }, 20000)) << agent.output();

    // The first heartbeat, 30 s after start, runs the command; the file is
    // rewritten right after that cycle.
    ASSERT_TRUE(testing::waitFor([&] { return responses > 0; }, 45000)) << agent.output();
    std::optional<AgentStatus> state;
    ASSERT_TRUE(testing::waitFor(
        [&] {
          auto read = readStatusFile(runDir);
          if (read && read->command) state = *read;
          return state.has_value();
        },
        10000));

    const testing::BinaryRun table = testing::runBinary(TARVOK_AGENT_BINARY, {"status"}, env);
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.err, "");
    const std::string& t = table.out;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(^tarvok-agent 1\.2\.0 \(pid \d+\), started )")))
        << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\nheartbeat    [^\n]+: ok, HTTP 200\n)"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\nmetrics      [^\n]+: ok, HTTP 204\n)"))) << t;
    EXPECT_TRUE(std::regex_search(
        t,
        std::regex(R"(\ncommand      [^\n]+: logs tarvok-e2e-status \(id cmd-logs-1\): ok in )")))
        << t;
    EXPECT_TRUE(std::regex_search(
        t, std::regex(R"(\nmonitor      every 1s, escalates after 2 tries: \d+ watched, \d+ )"
                      R"(failing, 1 escalated \(tarvok-e2e-status\); last pass )")))
        << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\ndaily check  next \d{4}/\d\d/\d\d 0?\d)")))
        << t;
    EXPECT_NE(t.find("\nupdate       none\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("STALE"), std::string::npos) << t;

    const testing::BinaryRun json =
        testing::runBinary(TARVOK_AGENT_BINARY, {"status", "--json"}, env);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    auto s = decodeAgentStatus(json.out);
    ASSERT_TRUE(s) << json.out;
    EXPECT_EQ(s->version, "1.2.0");
    ASSERT_TRUE(s->heartbeat && s->metrics && s->command && s->monitor && s->dailyCheck);
    EXPECT_EQ(s->heartbeat->outcome, "ok");
    EXPECT_EQ(s->heartbeat->httpStatus, 200);
    EXPECT_EQ(s->metrics->httpStatus, 204);
    EXPECT_EQ(s->command->id, "cmd-logs-1");
    EXPECT_EQ(s->command->action, "logs");
    EXPECT_EQ(s->command->target, "tarvok-e2e-status");
    EXPECT_EQ(s->command->outcome, "ok");
    EXPECT_GE(s->command->durationMs, 0);
    EXPECT_TRUE(s->monitor->enabled);
    EXPECT_EQ(s->monitor->escalated, 1);
    EXPECT_EQ(s->monitor->escalatedNames, std::vector<std::string>{"tarvok-e2e-status"});
    EXPECT_TRUE(s->dailyCheck->next.has_value());
    EXPECT_FALSE(s->update.has_value());
    EXPECT_NE(json.out.find(R"("stale":false,"pid_alive":true})"), std::string::npos) << json.out;

    // Nothing of the URL's password reaches a file every user may read.
    std::ostringstream file;
    file << std::ifstream(runDir + "/status.json").rdbuf();
    EXPECT_EQ(file.str().find("s3cret"), std::string::npos);
    EXPECT_TRUE(agent.alive());
  }
  // The agent is gone (killed: nothing removed its file): flagged, not shown
  // as running.
  const testing::BinaryRun after =
      testing::runBinary(TARVOK_AGENT_BINARY, {"status"}, {"RUNTIME_DIRECTORY=" + runDir});
  EXPECT_EQ(after.exitCode, 1);
  EXPECT_NE(after.out.find("NOT RUNNING"), std::string::npos) << after.out;
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace tarvok
