#pragma once
// The "update_resources" action: a container's CPU and memory limits, changed
// in place, or by recreating the container when a new WORKERS value is given.

#include <cstdint>
#include <string_view>

#include "controlplane/records.h"

namespace tarvok {

// A memory size such as "512m", "2g" or "1048576" in bytes; 0 when unreadable.
int64_t ramToBytes(std::string_view ram);

// Fills `out` (already holding the command ID and Success true).
void updateResourcesAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
