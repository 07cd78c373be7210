#pragma once
// The "update_resources" action: a container's CPU and memory limits, changed
// in place, or by recreating the container when a new WORKERS value is given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "controlplane/records.h"
#include "engine/engine.h"

namespace tarvok {

// A memory size such as "512m", "2g" or "1048576" in bytes; 0 when unreadable
// or when the byte count does not fit a signed 64-bit integer.
int64_t ramToBytes(std::string_view ram);

// The "cpus" argument in billionths of a CPU (truncated toward zero), or
// nothing when the text is not a decimal number above 0 or the count does not
// fit a signed 64-bit integer.
std::optional<int64_t> nanoCPUsFromText(std::string_view cpus);

// How long one "update_resources" may hold its caller. Each engine call gets
// what is left of `total` (and no more than its own limit); once it has
// passed, the action stops where it is, and what a recreate did is undone
// within `restore` (the original given its name back and started again),
// which an undo after a refusal has as well, and so has the removal of the
// original once its successor runs.
struct ResourceUpdateBounds {
  std::chrono::milliseconds total{std::chrono::seconds(90)};
  std::chrono::milliseconds restore{std::chrono::seconds(15)};
};

// The most an inspect reply may hold (one container's record).
inline constexpr size_t kInspectReplyLimit = 16 * 1024 * 1024;

// Fills `out` (already holding the command ID and Success true), talking to
// the container engine through `engine`.
void updateResourcesAction(const EngineClient& engine, const CommandRequest& cmd,
                           CommandResponse& out);
// The same within other bounds.
void updateResourcesWithin(const EngineClient& engine, const CommandRequest& cmd,
                           CommandResponse& out, const ResourceUpdateBounds& bounds);

}  // namespace tarvok
