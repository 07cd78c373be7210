#pragma once
// Replacing the agent's own executable: download the new one into the
// root-only update workspace, check it, write a small script there and hand
// it to systemd as a transient unit. The script stops the service, puts the
// new file in place with one rename (keeping the old one as
// "<exe>.previous"), starts the service and waits for the new build to
// report healthy, putting the previous one back when it does not. The agent
// exits with status 0 as soon as the unit is scheduled.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "controlplane/records.h"
#include "update/signature.h"
#include "update/update_state.h"

namespace tarvok {

// AGENT_DOWNLOAD_URL when set, else the build's default.
std::string defaultDownloadURL();

// Where the signature of the build at `downloadURL` is published:
// ".minisig" added to the URL's path (before any query or fragment).
std::string signatureURL(const std::string& downloadURL);

// The update key in force: AGENT_UPDATE_PUBKEY when set, else the build's
// key; nothing when both are empty (no signature is asked for). An error
// names the setting to fix.
Result<std::optional<UpdateKey>> configuredUpdateKey();

// The path of the running executable, or "/usr/local/bin/tarvok-agent" when
// the system cannot tell.
std::string runningExecutablePath();

// What the update script works with.
struct UpdateScript {
  std::string exe;             // the executable to replace
  UpdatePlaces places;         // the download, the marker, the rollback record
  std::string version;         // the new build's own version, as it gives it
  std::string offered;         // the version announced for it; empty: none
  std::chrono::seconds watch;  // how long the new build has to report healthy
};

// The update script. The new build must answer --version with `version`
// before anything is stopped, and write a healthy marker with it within the
// watch; a rollback records `offered` (the version the daily check compares
// with), or `version` when none was announced.
std::string updateScriptText(const UpdateScript& script);

// Downloads the executable at `downloadURL` (empty: the default download URL)
// and installs it over the running executable. With an update key set, the
// download must carry a good signature by that key (fetched from its
// signatureURL). When `sha256` (hex) is given, the download must have that
// digest. On success the process ends with status 0 and this does not
// return; otherwise nothing but the two files in the update workspace is
// changed and the error says what failed. One installation runs at a time: a
// second caller waits for the first. `version` is the one announced (empty:
// not known); the download must run on this host and answer `--version`
// before anything is scheduled, and the script waits for a healthy marker of
// the version it gives.
// `beforeExit`, when set, runs just before the process ends (its last words).
Status applySelfUpdate(const std::string& downloadURL, const std::string& sha256 = "",
                       const std::string& version = "",
                       const std::function<void()>& beforeExit = {});

// The same, replacing `exe` instead of the running executable, with the
// workspace, marker and record in `places`.
Status applySelfUpdateTo(const std::string& exe, const UpdatePlaces& places,
                         const std::string& downloadURL, const std::string& sha256,
                         const std::string& version = "",
                         const std::function<void()>& beforeExit = {});

// The "update_agent" action. Fills `out` (already holding the command ID and
// Success true); `beforeExit` as for applySelfUpdate.
void updateAgentAction(const CommandRequest& cmd, CommandResponse& out,
                       const std::function<void()>& beforeExit = {});

}  // namespace tarvok
