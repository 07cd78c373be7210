// Runs the built agent against a control plane whose replies hold their
// connection open once the agent has what it needs: a metrics reply that
// promises more than it sends, a heartbeat reply that stalls after a whole
// command. Neither may hold the main loop for its 10-second limit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using testing::PeerScript;
using testing::RawPeer;
using testing::RawRequest;
using testing::replyHead;
using testing::stallForever;
using testing::wholeReply;
using testing::writeBytes;

// The first POST to `target`, if any.
std::optional<RawRequest> firstPost(const std::vector<RawRequest>& requests,
                                    const std::string& target) {
  for (const auto& r : requests) {
    if (r.method == "POST" && r.target == target) return r;
  }
  return std::nullopt;
}

TEST(AgentBinary, StalledRepliesDoNotHoldTheLoop) {
  const std::string command = R"({"command_id":"c1","action":"Nope","target":"web"})";
  RawPeer plane([&command](const RawRequest& req, int) -> PeerScript {
    if (req.target == "/ip") return {writeBytes(wholeReply(200, "198.51.100.4\n"))};
    if (req.target == "/agent/metrics") {
      return {writeBytes(replyHead(200, 100) + "ok"), stallForever()};
    }
    if (req.target == "/agent/heartbeat") {
      return {writeBytes(replyHead(200, 400, {{"Content-Type", "application/json"}}) + command),
              stallForever()};
    }
    return {writeBytes(wholeReply(200, "{}"))};
  });
  // No engine socket: nothing in the cycle waits on one.
  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY,
      {"CONTROL_PLANE_URL=" + plane.url(""), "AGENT_PUBLIC_IP_URL=" + plane.url("/ip"),
       "AGENT_REGION=SA", "DOCKER_HOST=unix:///nonexistent/tarvok/docker.sock"});

  // The first posts come one period (30 s) after start.
  const auto giveUp = std::chrono::steady_clock::now() + 50s;
  std::vector<RawRequest> got;
  while (!firstPost(got = plane.requests(), "/agent/command/response") &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  const auto metrics = firstPost(got, "/agent/metrics");
  const auto heartbeat = firstPost(got, "/agent/heartbeat");
  const auto response = firstPost(got, "/agent/command/response");
  ASSERT_TRUE(metrics && heartbeat && response) << "agent said:\n" << agent.output();
  EXPECT_TRUE(agent.alive());

  // Each stalled reply is let go as soon as it has given what is needed.
  EXPECT_GT(heartbeat->at, metrics->at);
  EXPECT_LT(heartbeat->at - metrics->at, 1s) << "the heartbeat waited on the metrics reply";
  EXPECT_GT(response->at, heartbeat->at);
  EXPECT_LT(response->at - heartbeat->at, 1s) << "the command waited on the heartbeat reply";
  EXPECT_EQ(response->body.rfind(R"({"command_id":"c1","success":false,)", 0), 0u)
      << response->body;
}

}  // namespace
}  // namespace tarvok
