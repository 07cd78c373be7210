// The agent against an engine stand-in that fails in ways the real engine
// does not: the monitor must forget nothing over a failed listing, and a
// huge log must reach the control plane whole.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "docker/engine.h"
#include "docker/monitor.h"
#include "faults/fault_peers.h"
#include "main/agent_loop.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok::faults {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeEngine;

constexpr const char* kListing = "GET /containers/json?all=true&size=false";

struct MonitorMaps {
  std::map<std::string, bool> watch;
  std::map<std::string, int64_t> tries;
  std::map<std::string, bool> alerted;
  bool operator==(const MonitorMaps&) const = default;
};

MonitorMaps mapsOf(MonitorState& s) {
  std::lock_guard lock(s.monitorMu);
  return {s.monitorWatch, s.monitorTries, s.monitorAlerted};
}

TEST(EngineFaults, AFailedListingLeavesTheMonitorStateAsItWas) {
  // A hung engine is cut off at a short read limit here; the limit itself
  // is the engine client's business (engine_fault_tests).
  const EngineLimits saved = engineLimits();
  EngineLimits quick;
  quick.read = 300ms;
  quick.action = 300ms;
  setEngineLimits(quick);

  struct Case {
    std::string name;
    FakeEngine::Reply reply;
    bool hang = false;
  };
  FakeEngine::Reply hangUp;
  hangUp.hangUp = true;
  const std::vector<Case> cases = {
      {"hangs up", hangUp},
      {"never answers", {}, true},
      {"garbage", {200, "\x01garbage{", false}},
      {"error object", {500, R"({"message":"Something went wrong"})", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(FakeEngine::Script{{kListing, {c.reply}}});
    if (c.hang) engine.hang();
    // Alerts would land here.
    ScriptedControlPlane plane([](const auto&, int, httplib::Response&) {});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());

    // "web" has failed twice and was escalated; "db" is fine.
    MonitorState state;
    state.monitorWatch = {{"web", true}, {"db", true}};
    state.monitorTries = {{"web", 2}, {"db", 0}};
    state.monitorAlerted = {{"web", true}};
    const MonitorMaps before = mapsOf(state);
    testing::LogCapture log;
    runMonitorPass(state, 3);

    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "[Monitor] Falha ao listar containers (docker socket acessivel?)"});
    EXPECT_TRUE(mapsOf(state) == before);
    EXPECT_EQ(engine.calls(), std::vector<std::string>{kListing}) << "nothing restarted";
    EXPECT_TRUE(plane.events().empty()) << "nothing escalated";
  }
  setEngineLimits(saved);
}

// A control byte as it reads inside a JSON string.
std::string escaped(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\n':
      return "\\n";
    default:
      return fmt::format("\\u{:04x}", c);
  }
}

// The engine's multiplexed log stream, each line behind an 8-byte header
// (stream 1, big-endian length), and the same stream as it reads inside a
// JSON string.
struct LogStream {
  std::string raw, inJson;
};
LogStream framedLog(size_t lines, size_t lineSize) {
  LogStream out;
  out.raw.reserve(lines * (lineSize + 8));
  out.inJson.reserve(lines * (lineSize + 48));
  const auto n = static_cast<uint32_t>(lineSize);
  std::string header("\x01\0\0\0", 4);
  for (int shift : {24, 16, 8, 0}) header += static_cast<char>(n >> shift);
  std::string headerInJson;
  for (char b : header) headerInJson += escaped(static_cast<unsigned char>(b));
  for (size_t i = 0; i < lines; ++i) {
    const std::string text(lineSize - 1, static_cast<char>('a' + i % 26));
    out.raw += header;
    out.inJson += headerInJson;
    out.raw += text + '\n';
    out.inJson += text + escaped('\n');
  }
  return out;
}

TEST(EngineFaults, AHugeLogIsPostedWholeInTheCommandResponse) {
  // 100 lines, as the agent asks for, of half a megabyte each.
  const LogStream logs = framedLog(100, 512 * 1024);
  FakeEngine engine(FakeEngine::Script{
      {"GET /containers/web/logs?stdout=true&stderr=true&tail=100", {{200, logs.raw, false}}}});
  ScriptedControlPlane plane([](const auto& req, int, httplib::Response& res) {
    if (req.path == "/agent/heartbeat") {
      res.set_content(R"({"command_id":"c9","action":"logs","target":"web"})", "application/json");
    }
  });
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());
  HttpClient client(10s);

  const long before = peakRSS(true);
  const auto start = Clock::now();
  runHeartbeatCycle(client, "vps-01");
  const double took = secondsBetween(start, Clock::now());
  const long peak = peakRSS();

  const auto responses = plane.posts("/agent/command/response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].body ==
              R"({"command_id":"c9","success":true,"output":")" + logs.inJson + R"("})")
      << "posted " << responses[0].body.size() << " bytes, the log is " << logs.raw.size();

  // What the exchange cost this process (the stand-ins' copies included).
  const double grewMB = static_cast<double>(peak - before) / (1 << 20);
  std::printf("log %.0f MB: response posted in %.1f s; peak RSS grew by %.0f MB\n",
              static_cast<double>(logs.raw.size()) / (1 << 20), took, grewMB);
  RecordProperty("peak_rss_growth_mb", static_cast<int>(grewMB));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Bounded by a few copies of the log, not by anything larger.
  EXPECT_LT(grewMB, 12 * static_cast<double>(logs.raw.size()) / (1 << 20));
#endif
}

}  // namespace
}  // namespace tarvok::faults
