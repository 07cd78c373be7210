#pragma once
// The main loop: a metrics post and a heartbeat every period, and the one
// command a heartbeat reply may carry.

#include <chrono>
#include <stop_token>
#include <string>

#include "base/http_client.h"
#include "engine/engine.h"

namespace tarvok {

struct AgentLoopOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
};

// Runs until `stop` is requested (the agent never requests it); the probes
// and commands reach the container engine through `engine`.
void runAgentLoop(const EngineClient& engine, const AgentLoopOptions& options = {},
                  const std::stop_token& stop = {});

// One heartbeat: probe, post, and run the reply's command if it has one.
void runHeartbeatCycle(HttpClient& client, const EngineClient& engine, const std::string& hostname);
// One metrics sample and its post.
void runMetricsCycle(HttpClient& client, const EngineClient& engine);

}  // namespace tarvok
