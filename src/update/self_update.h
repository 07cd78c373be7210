#pragma once
// Replacing the agent's own executable: download the new one to a fixed file
// under /tmp, check it, write a small script and hand it to systemd as a
// transient unit, which stops the service, copies the file over the
// executable and starts the service again. The agent exits with status 0 as
// soon as the unit is scheduled.

#include <string>

#include "base/result.h"
#include "controlplane/records.h"

namespace tarvok {

inline constexpr const char* kUpdateDownloadFile = "/tmp/tarvok-agent.new";
inline constexpr const char* kUpdateScriptFile = "/tmp/agent-update.sh";

// AGENT_DOWNLOAD_URL when set, else the build's default.
std::string defaultDownloadURL();

// AGENT_UPDATE_PUBKEY when set, else the build's key. Empty: downloads are
// not asked for a signature.
std::string updatePublicKeyText();

// Where the signature of the build at `downloadURL` is published:
// ".minisig" added to the URL's path (before any query or fragment).
std::string signatureURL(const std::string& downloadURL);

// The path of the running executable, or "/usr/local/bin/tarvok-agent" when
// the system cannot tell.
std::string runningExecutablePath();

// The update script that replaces `exe`.
std::string updateScriptText(const std::string& exe);

// Downloads the executable at `downloadURL` (empty: the default download URL)
// and installs it over the running executable. With an update key set, the
// download must carry a good signature by that key (fetched from its
// signatureURL). When `sha256` (hex) is given, the download must have that
// digest. On success the process ends with status 0 and this does not
// return; otherwise nothing but the two files under /tmp is changed and the
// error says what failed. One installation runs at a time: a second caller
// waits for the first.
Status applySelfUpdate(const std::string& downloadURL, const std::string& sha256 = "");

// The same, replacing `exe` instead of the running executable.
Status applySelfUpdateTo(const std::string& exe, const std::string& downloadURL,
                         const std::string& sha256);

// The "update_agent" action. Fills `out` (already holding the command ID and
// Success true).
void updateAgentAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
