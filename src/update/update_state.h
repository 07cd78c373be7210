#pragma once
// Where a self-update keeps its files, and what it leaves for the agent that
// starts after it: the root-only workspace that holds the download and the
// install script, the record of a version that was rolled back, and the
// marker through which a freshly started agent says it works.

#include <chrono>
#include <optional>
#include <string>

#include "base/agent_status.h"
#include "base/result.h"

namespace tarvok {

struct UpdatePlaces {
  // Holds the workspace and the rollback record; systemd's StateDirectory.
  std::string stateDir;
  // Holds the healthy marker; systemd's RuntimeDirectory.
  std::string runDir;

  std::string workspace() const { return stateDir + "/update"; }
  std::string downloadFile() const { return workspace() + "/tarvok-agent.new"; }
  std::string scriptFile() const { return workspace() + "/agent-update.sh"; }
  std::string rolledBackFile() const { return stateDir + "/rolled-back"; }
  // The update in progress (version, executable, version to record), from
  // just before the switch until the script's verdict; read by the start
  // guard when the script was cut short.
  std::string pendingFile() const { return stateDir + "/update-pending"; }
  // The healthy marker's copy that survives a reboot, for the start guard.
  std::string healthyRecord() const { return stateDir + "/healthy"; }
  std::string healthyMarker() const { return runDir + "/healthy"; }
};

// $STATE_DIRECTORY and $RUNTIME_DIRECTORY as systemd sets them for the
// service (when absolute), else /var/lib/tarvok-agent and /run/tarvok-agent.
UpdatePlaces systemUpdatePlaces();

// Creates the workspace (0700) and its parent (0755) when missing, then
// checks both: a real directory (not a link), owned by this process's user
// (root for the agent) and writable by no group or other user. Anything else
// is refused: another local user could plant or swap the files in it.
Status prepareWorkspace(const UpdatePlaces& places);

// Whether `path` may hold update files: a real directory (not a link),
// owned by this process's user and writable by no group or other user. The
// error says why not, as prepareWorkspace does. Changes nothing.
Status checkPrivateDirectory(const std::string& path);

// The version the install script took out again because it did not report
// healthy in time: nullopt when none is on record, empty when the version
// was not known.
std::optional<std::string> rolledBackVersion(const UpdatePlaces& places);

// Logs, when a rollback is on record, which version was put back, and
// reports it to `status` (when given), timed by the record's file.
void logRolledBackVersion(const UpdatePlaces& places, StatusRecorder* status = nullptr);

// Writes the healthy marker holding this build's version, atomically, and
// creates its directory (0755) when missing; the same into the state
// directory's healthy record when an update is pending. A failure is only
// logged.
void writeHealthyMarker(const UpdatePlaces& places);

// How long the install script waits for the healthy marker:
// AGENT_UPDATE_WATCH, 180 s by default, at most an hour.
std::chrono::seconds updateWatch();

// The offset of this host's daily check after 03:00: a fixed point in
// [0, spread) derived from the host name, 0 when `spread` is 0. `spread`
// above 24 h counts as 24 h.
std::chrono::nanoseconds dailyCheckOffset(const std::string& hostname,
                                          std::chrono::nanoseconds spread);

// AGENT_UPDATE_SPREAD, 0 when unset or not a duration.
std::chrono::nanoseconds updateSpread();

}  // namespace tarvok
