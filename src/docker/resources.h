#pragma once
// The "update_resources" action: a container's CPU and memory limits, changed
// in place, or by recreating the container when a new WORKERS value is given.

#include <cstdint>
#include <optional>
#include <string_view>

#include "controlplane/records.h"

namespace tarvok {

// A memory size such as "512m", "2g" or "1048576" in bytes; 0 when unreadable
// or when the byte count does not fit a signed 64-bit integer.
int64_t ramToBytes(std::string_view ram);

// The "cpus" argument in billionths of a CPU (truncated toward zero), or
// nothing when the text is not a decimal number above 0 or the count does not
// fit a signed 64-bit integer.
std::optional<int64_t> nanoCPUsFromText(std::string_view cpus);

// Fills `out` (already holding the command ID and Success true).
void updateResourcesAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
