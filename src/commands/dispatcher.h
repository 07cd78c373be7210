#pragma once
// The command dispatcher: logs each command, runs its action and reports
// every outcome inside the response.

#include "commands/policy.h"
#include "controlplane/records.h"
#include "engine/engine.h"

namespace tarvok {

// Runs one command to its end, talking to the container engine through
// `engine`, and returns its response; never fails outward.
CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd);
// The same within what `policy` allows: an action it does not allow, or an
// admin-API path outside its prefixes, is not run and fails the response.
CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd,
                               const CommandPolicy& policy);

}  // namespace tarvok
