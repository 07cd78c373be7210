#pragma once
// The container health monitor: an optional task that restarts a container
// which fails after it was once seen healthy, escalates it to the control
// plane when it does not come back, and reports its recovery.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/agent_status.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "controlplane/access.h"
#include "engine/engine.h"

namespace tarvok {

struct MonitorSettings {
  bool enabled = false;               // AGENT_MONITOR is exactly "1"
  std::chrono::seconds interval{30};  // MONITOR_INTERVAL
  int64_t maxTries = 3;               // AGENT_MONITOR_MAX_TRIES
  // How alerts reach the control plane; not read here, the caller sets it.
  ControlPlaneAccess controlPlane;
  // Where each pass is reported (for `tarvok-agent status`); none: nowhere.
  StatusRecorder* status = nullptr;
};

// Reads the three settings from the environment. A value that does not parse
// as a decimal integer, is not above 0, or (for the interval) does not fit a
// nanosecond count gives the default.
MonitorSettings readMonitorSettings();

// What the monitor remembers of one container, by name, between passes.
struct MonitorRecord {
  bool seenHealthy = false;  // seen healthy at least once: watched
  int64_t tries = 0;         // consecutive unhealthy passes
  bool alerted = false;      // escalated, not yet recovered
  uint64_t listedIn = 0;     // the last pass whose listing held it
};

// What the monitor carries from one pass to the next. The monitor loop owns
// one; tests build their own.
struct MonitorState {
  using Entry = std::pair<const std::string, MonitorRecord>;
  std::unordered_map<std::string, MonitorRecord> containers;
  uint64_t passes = 0;  // listings read whole
  // The engine refused its listing of unhealthy containers the last time it
  // was asked (said once in the log, until it lists them again).
  bool unhealthyListingRefused = false;
};

// None when healthy, else "down", "restart_loop" or "unhealthy".
std::optional<std::string> containerProblem(const ListedContainer& c);
// Whether "Status" tells how the container's health check fares ("(healthy)",
// "(unhealthy)", "(health: starting)"): an engine that writes it there needs
// no second listing to show a failing check.
bool statusTellsHealth(const ListedContainer& c);
// The first of "Names" without its leading "/", else the short "Id"; none
// when the first of "Names" is not text (such a container cannot be named in
// a request).
std::optional<std::string> containerName(const ListedContainer& c);

// A pass's listing as the monitor keeps it while reading it: each listed
// container's record in the state (made when the name is new) and its
// problem, in listing order; nothing else of the listing is kept.
struct MonitorListing {
  std::vector<std::pair<MonitorState::Entry*, std::optional<std::string>>> containers;
  bool complete = false;        // the whole listing was read
  bool healthInStatus = false;  // some element's "Status" told its health check
};

// Adds one listed container to `listing`, making its record in `state` if
// the name is new.
void addListedContainer(MonitorState& state, MonitorListing& listing, const std::string& name,
                        std::optional<std::string> problem);

// Whether the engine's own listing of unhealthy containers could add to
// `listing`: it is complete, no "Status" in it tells a health check, and some
// container in it passes for healthy.
bool wantsUnhealthyListing(const MonitorListing& listing);

// Makes "unhealthy" the problem of each container of `listing` that passes
// for healthy and is named in `unhealthy` (the engine's listing of failing
// health checks, by monitor name).
void markUnhealthy(MonitorListing& listing, const std::vector<std::string>& unhealthy);

// A pass's listing read from `engine` one container at a time (records made
// in `state` for new names), with what the engine's listing of unhealthy
// containers adds when wantsUnhealthyListing(). An engine that refuses that
// listing leaves the problems to "Status" (logged once, see MonitorState);
// when that request fails the listing is not complete.
MonitorListing readMonitorListing(const EngineClient& engine, MonitorState& state);

// One thing a pass does, in the order the pass does them.
struct MonitorAction {
  enum class Kind {
    Log,      // `text`, one log line
    Restart,  // restarts `container`; the outcome is not looked at
    Alert,    // escalates `container` (`incidentType`, message `text`, `recovered`)
  };
  Kind kind = Kind::Log;
  std::string container;
  std::string text;
  std::string incidentType;
  bool recovered = false;

  static MonitorAction logLine(std::string text);
  static MonitorAction restart(std::string container);
  static MonitorAction alert(std::string container, std::string incidentType, std::string message,
                             bool recovered);
  bool operator==(const MonitorAction&) const = default;
};

// The decisions of one pass, from the state, the listing and the tries
// before escalation alone (no engine, no log, no clock): changes `state`
// into the state after the pass and returns what to do. After a complete
// listing the state holds only names that it listed; after a failed one it
// is left as it was before the listing was read.
std::vector<MonitorAction> decideMonitorPass(MonitorState& state, MonitorListing& listing,
                                             int64_t maxTries);

// Posts one monitor alert (with this host's name and the current time) with
// `access` and logs the outcome; never retried.
void sendMonitorAlert(const std::string& container, const std::string& incidentType,
                      const std::string& message, bool recovered,
                      const ControlPlaneAccess& access = {});

// Carries out a pass's actions in order, the restarts through `engine`, the
// alerts with `access`.
void runMonitorActions(const EngineClient& engine, const std::vector<MonitorAction>& actions,
                       const ControlPlaneAccess& access = {});

// One pass: reads the listing of `engine` one container at a time, and,
// when that listing cannot tell a failing health check, the engine's listing
// of unhealthy containers; decides, and carries the decisions out (restarts,
// escalations, recoveries).
void runMonitorPass(const EngineClient& engine, MonitorState& state, int64_t maxTries,
                    const ControlPlaneAccess& access = {});

// What `state` holds as the status command shows it: how many containers
// are watched, failing and escalated, and the first few escalated by name.
MonitorStatus monitorStatus(const MonitorState& state);

// The start line, then a pass after every `settings.interval` on `clock`
// until `stop` is requested (never, in the agent). The loop owns the state
// its passes share.
void runContainerMonitor(const EngineClient& engine, const MonitorSettings& settings, Clock& clock,
                         const std::stop_token& stop);

// The task body: returns at once unless the monitor is switched on. Each
// alert goes through a client of its own, made with `access`; each pass is
// reported to `status` when given.
void containerMonitorLoop(const ControlPlaneAccess& access, const EngineClient& engine,
                          Clock& clock, StatusRecorder* status = nullptr);

}  // namespace tarvok
