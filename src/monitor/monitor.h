#pragma once
// The container health monitor: an optional task that restarts a container
// which fails after it was once seen healthy, escalates it to the control
// plane when it does not come back, and reports its recovery.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/http_client.h"
#include "engine/engine.h"

namespace tarvok {

struct MonitorSettings {
  bool enabled = false;               // AGENT_MONITOR is exactly "1"
  std::chrono::seconds interval{30};  // MONITOR_INTERVAL
  int64_t maxTries = 3;               // AGENT_MONITOR_MAX_TRIES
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

struct MonitorState {
  std::mutex monitorMu;  // guards the records
  std::unordered_map<std::string, MonitorRecord> containers;
  uint64_t passes = 0;  // listings read whole
};

// The process's monitor state, created empty at start.
MonitorState& processMonitorState();

// "" when healthy, else "down", "restart_loop" or "unhealthy".
std::string containerIsHealthy(const ListedContainer& c);
// The first of "Names" without its leading "/", else the short "Id"; none
// when the first of "Names" is not text (such a container cannot be named in
// a request).
std::optional<std::string> containerName(const ListedContainer& c);

// Posts one monitor alert (with this host's name and the current time) and
// logs the outcome; never retried.
void sendMonitorAlert(const std::string& container, const std::string& incidentType,
                      const std::string& message, bool recovered);

// One pass over the listing of `engine`: restarts, escalations, recoveries
// and the sweep of containers that are gone. After a complete listing the
// state holds only names that it listed; after a failed one it is left as it
// was.
void runMonitorPass(const EngineClient& engine, MonitorState& state, int64_t maxTries);

// The start line, then a pass after every `settings.interval` until `stop`
// is requested (never, in the agent).
void runContainerMonitor(const EngineClient& engine, const MonitorSettings& settings,
                         MonitorState& state, const std::stop_token& stop);

// The task body: returns at once unless the monitor is switched on. Alerts go
// through their own client, not `client`.
void containerMonitorLoop(HttpClient& client, const EngineClient& engine);

}  // namespace tarvok
