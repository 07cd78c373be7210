// The built agent with the health monitor on, against the private test
// engines and a local control plane: a container made to fail reaches the
// control plane as an escalation alert.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "engine/engine.h"
#include "support/agent_process.h"
#include "support/test_engine.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(AgentBinaryMonitor, AFailingContainerIsEscalatedOnTheWire) {
  std::mutex mu;
  std::vector<std::string> alerts;
  testing::TestServer plane;
  plane.server().Post("/agent/monitor-alert",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        alerts.push_back(req.body);
                        res.set_content("{}", "application/json");
                      });
  plane.start();

  // The first run stays up; the monitor's restart (the second run) exits.
  testing::ContainerSetup setup;
  setup.name = "tarvok-e2e-web";
  setup.script =
      "n=$(cat /starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /starts; "
      "if [ $n = 2 ]; then exit 3; fi; trap 'exit 0' TERM; while true; do sleep 1; done";
  testing::ScopedContainer web(setup);

  testing::AgentProcess agent(TARVOK_AGENT_BINARY,
                              {"AGENT_MONITOR=1", "MONITOR_INTERVAL=1", "AGENT_MONITOR_MAX_TRIES=2",
                               "CONTROL_PLANE_URL=" + plane.baseURL()});
  // Let a pass or two see it healthy, then make it fail.
  ASSERT_TRUE(testing::waitFor(
      [&] { return agent.output().find("[Monitor] Container monitor ativo") != std::string::npos; },
      10000));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-e2e-web/stop"));

  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::lock_guard lock(mu);
        return !alerts.empty();
      },
      20000))
      << agent.output();
  std::this_thread::sleep_for(1500ms);  // one more pass: nothing new is sent
  const std::string out = agent.output();
  std::lock_guard lock(mu);
  ASSERT_EQ(alerts.size(), 1u) << out;
  const std::regex body(
      R"re(\{"container":"tarvok-e2e-web","hostname":"[^"]*","incident_type":"down",)re"
      R"re("message":"nao voltou apos 2 tentativas","recovered":"false",)re"
      R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(alerts[0], body)) << alerts[0];
  EXPECT_NE(out.find("[Monitor] Container monitor ativo (intervalo 1s, max 2 tentativas)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Monitor] problema em tarvok-e2e-web: down (tentativa 1)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[Monitor] restart disparado em tarvok-e2e-web\n"), std::string::npos);
  EXPECT_NE(
      out.find("[Monitor] Escalada enviada para tarvok-e2e-web: nao voltou apos 2 tentativas\n"),
      std::string::npos);
  EXPECT_TRUE(agent.alive());
}

// The container's health as the engine's inspect tells it ("starting",
// "healthy", "unhealthy"), or empty.
std::string containerHealth(const std::string& name) {
  const Json info = testing::inspectContainer(name);
  if (info.is_null() || !info["State"].contains("Health")) return "";
  return info["State"]["Health"].value("Status", "");
}

// Runs `cmd` in the running container and waits for it to end: attached,
// as Podman 4.3 never marks a detached run as ended.
bool execInContainer(const std::string& name, const std::vector<std::string>& cmd) {
  JsonWriter w;
  w.beginObject().member("Cmd", cmd).member("AttachStdout", true).member("AttachStderr", true);
  w.endObject();
  const EngineClient engine = EngineClient::fromEnvironment();
  auto made = engine.body("POST", "/containers/" + escapeContainerRef(name) + "/exec", w.str());
  if (!made) return false;
  auto reply = parseFirstJsonValue(*made);
  if (!reply || !reply->contains("Id")) return false;
  const std::string id = (*reply)["Id"].get<std::string>();
  // The reply is the run's output, ending when the run does.
  if (!engine.body("POST", "/exec/" + id + "/start", R"({"Detach":false})")) return false;
  int exitCode = -1;
  testing::waitFor([&] {
    auto got = engine.body("GET", "/exec/" + id + "/json");
    if (!got) return false;
    auto state = parseFirstJsonValue(*got);
    if (!state || !state->is_object() || state->value("Running", true)) return false;
    exitCode = state->value("ExitCode", -1);
    return true;
  });
  return exitCode == 0;
}

using AgentBinaryMonitorOnEachEngine = testing::EachEngine;

// A container whose health check fails while it keeps running: restarted
// once, then escalated as "unhealthy" when the restart does not help. Podman
// writes no health into its listing's Status, and without systemd runs no
// check by itself: the test runs them, as its timer would.
TEST_P(AgentBinaryMonitorOnEachEngine, AnUnhealthyContainerIsRestartedAndEscalated) {
  std::mutex mu;
  std::vector<std::string> alerts;
  testing::TestServer plane;
  plane.server().Post("/agent/monitor-alert",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        alerts.push_back(req.body);
                        res.set_content("{}", "application/json");
                      });
  plane.start();

  // The check reads /ok, which only the first run writes; the test removes
  // it, so the check fails then and after the monitor's restart.
  const EngineClient engine = EngineClient::fromEnvironment();
  testing::ContainerSetup setup;
  setup.name = "tarvok-e2e-sick";
  setup.script =
      "n=$(cat /starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /starts; "
      "if [ $n = 1 ]; then echo ok > /ok; fi; trap 'exit 0' TERM; while true; do sleep 1; done";
  setup.healthCmd = "cat /ok";
  testing::ScopedContainer sick(setup);
  std::jthread checks([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      testing::runHealthCheck(sick.name());
      std::this_thread::sleep_for(300ms);
    }
  });
  ASSERT_TRUE(testing::waitFor([&] { return containerHealth(sick.name()) == "healthy"; }))
      << containerHealth(sick.name());

  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY,
      {"AGENT_MONITOR=1", "MONITOR_INTERVAL=1", "AGENT_MONITOR_MAX_TRIES=2",
       "CONTROL_PLANE_URL=" + plane.baseURL(), "DOCKER_HOST=unix://" + engine.socketPath()});
  ASSERT_TRUE(testing::waitFor(
      [&] { return agent.output().find("[Monitor] Container monitor ativo") != std::string::npos; },
      10000));
  std::this_thread::sleep_for(2500ms);  // a pass or two see it healthy
  const std::string firstStart = testing::containerStartedAt(sick.name());
  ASSERT_TRUE(execInContainer(sick.name(), {"/bin/busybox", "rm", "/ok"}));

  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::lock_guard lock(mu);
        return !alerts.empty();
      },
      20000))
      << agent.output();
  // The alert may arrive before the agent's line about it has come through
  // its output pipe.
  (void)testing::waitFor([&] {
    return agent.output().find(
               "[Monitor] problema em tarvok-e2e-sick: unhealthy (tentativa 2)\n") !=
           std::string::npos;
  });
  const std::string out = agent.output();
  std::lock_guard lock(mu);
  const std::regex body(
      R"re(\{"container":"tarvok-e2e-sick","hostname":"[^"]*","incident_type":"unhealthy",)re"
      R"re("message":"nao voltou apos 2 tentativas","recovered":"false",)re"
      R"re("timestamp":"[^"]+"\})re");
  EXPECT_TRUE(std::regex_match(alerts[0], body)) << alerts[0];
  for (const char* line : {"[Monitor] problema em tarvok-e2e-sick: unhealthy (tentativa 1)\n",
                           "[Monitor] restart disparado em tarvok-e2e-sick\n",
                           "[Monitor] problema em tarvok-e2e-sick: unhealthy (tentativa 2)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_NE(testing::containerStartedAt(sick.name()), firstStart) << "restarted";
  EXPECT_EQ(testing::containerStatus(sick.name()), "running");
}

TARVOK_ON_EACH_ENGINE(AgentBinaryMonitorOnEachEngine);

}  // namespace
}  // namespace tarvok
