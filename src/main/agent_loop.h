#pragma once
// The main loop: a metrics post and a heartbeat every period, and the one
// command a heartbeat reply may carry.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/agent_status.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/service_notify.h"
#include "commands/policy.h"
#include "controlplane/access.h"
#include "engine/engine.h"
#include "probes/geo.h"
#include "probes/host_files.h"
#include "probes/inventory.h"
#include "update/update_state.h"

namespace tarvok {

struct AgentLoopOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  CommandPolicy policy;  // what the commands may do; all by default
  // Where the healthy marker goes once a heartbeat got a 200 reply (an
  // update's script waits for it); none: no marker.
  std::optional<UpdatePlaces> updatePlaces;
  // How the loop's client reaches the control plane; plain by default.
  ControlPlaneAccess access;
  // Where the loop reports what it does; with `updatePlaces` set, it also
  // writes the state file in their runtime directory at start and after
  // every cycle. None: no report, no file.
  StatusRecorder* status = nullptr;
  // Told "READY=1" when the loop starts and "WATCHDOG=1" from the loop
  // itself, so a loop that hangs stops the pings; none: nobody is told.
  const ServiceNotifier* notifier = nullptr;
};

// Runs until `stop` is requested (the agent never requests it), its periods
// and waits on `clock`; the probes and commands reach the container engine
// through `engine`.
void runAgentLoop(Clock& clock, const EngineClient& engine, const AgentLoopOptions& options,
                  const std::stop_token& stop);
// The same on the real clock.
void runAgentLoop(const EngineClient& engine, const AgentLoopOptions& options = {},
                  const std::stop_token& stop = {});

// What the heartbeat cycle reads the host with, and keeps from one heartbeat
// to the next: the region lookup, which runs at most once, and the public-IP
// client, whose connection is kept. The loop owns one.
struct HeartbeatProbes {
  HeartbeatProbes() = default;  // the host's own files
  explicit HeartbeatProbes(HostFiles host) : host(std::move(host)) {}

  HostFiles host;
  GeoLookup geo;
  PublicIPLookup publicIP;
};

// One heartbeat: probe, post, and run the reply's command if it has one,
// within `policy`. True when the control plane answered with status 200.
// The post and the command, if any, are reported to `status` when given.
// `exchanged`, when set, runs as soon as the post has ended, whatever came of
// it, before any command.
bool runHeartbeatCycle(HttpClient& client, HeartbeatProbes& probes, const EngineClient& engine,
                       const std::string& hostname, const CommandPolicy& policy = {},
                       StatusRecorder* status = nullptr,
                       const std::function<void()>& exchanged = {});
// One metrics sample of the files below `host` and the containers of
// `engine`, and its post, reported to `status` when given.
void runMetricsCycle(HttpClient& client, const HostFiles& host, const EngineClient& engine,
                     StatusRecorder* status = nullptr);

}  // namespace tarvok
