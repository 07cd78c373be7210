#pragma once
#include "controlplane/records.h"

namespace tarvok {

// Runs one command and returns its response.
CommandResponse executeCommand(const CommandRequest& cmd);

}  // namespace tarvok
