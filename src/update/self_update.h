#pragma once
// Replacing the agent's own executable.

#include <string>

#include "base/result.h"
#include "controlplane/records.h"

namespace tarvok {

// Downloads the executable at `downloadURL` (empty: the default download URL),
// checks it and hands the replacement to systemd; on success the process ends
// with status 0 and this does not return.
Status applySelfUpdate(const std::string& downloadURL);

// The "update_agent" action. Fills `out` (already holding the command ID and
// Success true).
void updateAgentAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
