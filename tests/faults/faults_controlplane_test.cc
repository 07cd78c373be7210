// The main loop against a control plane that stalls or answers nonsense: the
// loop's own client cuts a post off at its 10-second limit and the loop lives
// on in its phase, bad replies run nothing, and replies that are never read
// are not kept.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_peers.h"
#include "main/agent_loop.h"
#include "support/log_capture.h"

namespace tarvok::faults {
namespace {

using namespace std::chrono_literals;

// Runs the loop with `period` until `until`, then stops it.
void runLoopUntil(std::chrono::milliseconds period, Clock::time_point until) {
  std::jthread loop([period](std::stop_token stop) {
    AgentLoopOptions options;
    options.period = period;
    runAgentLoop(EngineClient::fromEnvironment(), options, stop);
  });
  std::this_thread::sleep_until(until);
}

std::string letters(const std::vector<ScriptedControlPlane::Event>& events) {
  std::string out;
  for (const auto& e : events) out += e.path == "/agent/metrics" ? 'M' : 'H';
  return out;
}

TEST(ControlPlaneFaults, AStalledHeartbeatIsCutOffAtTenSecondsAndThePhaseHolds) {
  // The first heartbeat is never answered in time; everything else at once.
  ScriptedControlPlane plane([&plane](const auto& req, int nth, httplib::Response&) {
    if (req.path == "/agent/heartbeat" && nth == 0) plane.gate.wait(20s);
  });
  testing::LogCapture log;
  const std::chrono::milliseconds period = 1s;
  const auto start = Clock::now();
  runLoopUntil(period, start + 13 * period + period / 2);

  const auto events = plane.events();
  ASSERT_EQ(events.size(), 8u) << letters(events);
  EXPECT_EQ(letters(events).substr(0, 2), "MH");
  const auto stalledAt = events[1].at;
  EXPECT_LT(std::chrono::abs(stalledAt - (start + period)), period / 4);

  const auto lines = log.timedMessages();
  ASSERT_EQ(lines.size(), 2u) << "the banner and one error line";
  const std::string want =
      "[Heartbeat] Connection error: Post \"" + plane.baseURL() + "/agent/heartbeat\": ";
  EXPECT_TRUE(lines[1].message.starts_with(want)) << lines[1].message;
  EXPECT_NE(lines[1].message.find("timed out"), std::string::npos) << lines[1].message;
  const double cutAfter = secondsBetween(stalledAt, lines[1].at);
  EXPECT_GE(cutAfter, 9.5);
  EXPECT_LT(cutAfter, 14.0);

  // Right after the cut: one of each, not a burst of the periods missed.
  EXPECT_NE(events[2].path, events[3].path);
  for (int i : {2, 3}) {
    EXPECT_GE(events[i].at, lines[1].at - 50ms) << i;
    EXPECT_LT(events[i].at, start + 12 * period - period / 4) << i;
  }
  // Then the old phase: a pair on each whole period.
  EXPECT_EQ(letters(events).substr(4), "MHMH");
  for (int i : {4, 6}) {
    const auto due = start + (12 + (i - 4) / 2) * period;
    EXPECT_LT(std::chrono::abs(events[i].at - due), period / 4) << i;
  }
}

// Ten megabytes of bytes that are neither JSON nor UTF-8.
std::string garbage() {
  std::mt19937 rng(7);
  std::string out(10 << 20, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  out[0] = '\xff';
  return out;
}

TEST(ControlPlaneFaults, GarbageBrokenAndLoopingRepliesRunNothing) {
  static const std::string kGarbage = garbage();
  ScriptedControlPlane plane([](const auto& req, int nth, httplib::Response& res) {
    if (req.path == "/agent/metrics") {
      res.set_content(kGarbage, "application/octet-stream");
      return;
    }
    if (req.method == "GET") {  // a followed redirect: round again
      res.status = 302;
      res.set_header("Location", req.path);
      return;
    }
    switch (nth) {
      case 0:
        res.set_content(kGarbage, "application/json");
        break;
      case 1:
        // A command whose body breaks off before the object closes.
        res.set_content_provider(
            1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset != 0) return false;
              const std::string part = R"({"command_id":"c1","action":"logs","target":"web")";
              return sink.write(part.data(), part.size());
            });
        break;
      case 2:
        res.status = 302;
        res.set_header("Location", req.path);
        break;
      default:
        res.set_content(R"({"command_id":"c4","action":"frobnicate","target":"web"})",
                        "application/json");
    }
  });
  testing::LogCapture log;
  // The loop's client is a plain one with this limit; the cycles are run
  // here one by one, since decoding ten megabytes is slow in a debug build.
  HttpClient client(10s);
  HeartbeatProbes probes;
  runMetricsCycle(client, HostFiles(), EngineClient::fromEnvironment());
  for (int i = 0; i < 4; ++i)
    runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");

  EXPECT_EQ(plane.posts("/agent/metrics").size(), 1u);
  EXPECT_EQ(plane.posts("/agent/heartbeat").size(), 4u);
  // The looping redirect was followed ten times, then given up.
  int redirected = 0;
  for (const auto& e : plane.events()) redirected += e.method == "GET";
  EXPECT_EQ(redirected, 10);

  // Only the redirect loop is a transport error, and only the last
  // heartbeat ran a command, whose response went out on the same client.
  EXPECT_EQ(log.steadyMessages(),
            (std::vector<std::string>{
                "[Heartbeat] Connection error: Post \"" + plane.baseURL() +
                    "/agent/heartbeat\": stopped after 10 redirects",
                "[Agent] Action: frobnicate Target: web",
                "[Agent] Command c4 done: action=frobnicate target=web outcome=error duration=Nms",
            }));
  const auto responses = plane.posts("/agent/command/response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body.rfind(R"({"command_id":"c4","success":false,)", 0), 0u)
      << responses[0].body;
}

TEST(ControlPlaneFaults, RepliesNeverReadAreDroppedAsTheyArrive) {
  // 300 MB behind each metrics and command-response post.
  constexpr size_t kChunk = 1 << 20, kChunks = 300;
  ScriptedControlPlane plane([](const auto& req, int, httplib::Response& res) {
    if (req.path == "/agent/heartbeat") {
      res.set_content(R"({"command_id":"c2","action":"frobnicate"})", "application/json");
      return;
    }
    res.set_content_provider(kChunk * kChunks, "text/plain",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               static const std::string chunk(kChunk, 'x');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  HttpClient client(10s);
  HeartbeatProbes probes;
  const long before = peakRSS(true);
  runMetricsCycle(client, HostFiles(), EngineClient::fromEnvironment());
  runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");
  const double grewMB = static_cast<double>(peakRSS() - before) / (1 << 20);

  EXPECT_EQ(plane.posts("/agent/metrics").size(), 1u);
  EXPECT_EQ(plane.posts("/agent/command/response").size(), 1u);
  EXPECT_LT(grewMB, 100.0) << "a reply nobody reads was kept";
  // The connection is still good for the next period.
  runMetricsCycle(client, HostFiles(), EngineClient::fromEnvironment());
  EXPECT_EQ(plane.posts("/agent/metrics").size(), 2u);
}

}  // namespace
}  // namespace tarvok::faults
