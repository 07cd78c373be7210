#pragma once
// The command dispatcher: logs each command, runs its action and reports
// every outcome inside the response.

#include <string_view>

#include "controlplane/records.h"

namespace tarvok {

// Runs one command to its end and returns its response; never fails outward.
CommandResponse executeCommand(const CommandRequest& cmd);

// Handlers fill `out` (already holding the command ID and Success true):
// Output on success, or Success false with Error.
using CommandHandler = void (*)(const CommandRequest& cmd, CommandResponse& out);

// The handler of `action` (matched exactly, with case), or nullptr.
CommandHandler findCommandHandler(std::string_view action);

}  // namespace tarvok
