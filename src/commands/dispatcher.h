#pragma once
// The command dispatcher: logs each command, runs its action and reports
// every outcome inside the response.

#include "controlplane/records.h"

namespace tarvok {

// Runs one command to its end and returns its response; never fails outward.
CommandResponse executeCommand(const CommandRequest& cmd);

}  // namespace tarvok
