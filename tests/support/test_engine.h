#pragma once
// Containers on the private test engine (started by the "engine" test
// fixture; DOCKER_HOST points at it). Made through the engine API itself.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace tarvok::testing {

inline constexpr const char* kTestImage = "tarvok-test:latest";

struct ContainerSetup {
  std::string name;
  // Run by the image's busybox shell: /bin/sh -c <script>.
  std::string script = "trap 'exit 0' TERM; while true; do sleep 1; done";
  // A health check (busybox shell command) run every `healthIntervalMs`.
  std::string healthCmd;
  int healthIntervalMs = 200;
  bool start = true;
  // When set, the command run instead of the script (no shell).
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  // With a terminal: the engine keeps the log without its stream framing.
  bool tty = false;
  std::map<std::string, std::string> labels;
  // HostConfig limits in bytes and billionths of a CPU; 0 leaves them unset.
  // The engine refuses a later memory-only update of a container that has a
  // memory limit without a memory+swap limit above it.
  int64_t memory = 0;
  int64_t memorySwap = 0;
  int64_t nanoCpus = 0;
  // HostConfig Binds: "volume-or-host-path:container-path[:options]".
  std::vector<std::string> binds;
};

// A container that is removed (forced) when this goes out of scope.
class ScopedContainer {
 public:
  explicit ScopedContainer(const ContainerSetup& setup);
  ~ScopedContainer();
  ScopedContainer(const ScopedContainer&) = delete;
  ScopedContainer& operator=(const ScopedContainer&) = delete;
  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }

 private:
  std::string name_, id_;
};

// The container's inspect record, or null when the engine does not know it.
Json inspectContainer(const std::string& name);
// "running", "exited", ... or empty.
std::string containerStatus(const std::string& name);
// The container's start time as the engine reports it.
std::string containerStartedAt(const std::string& name);
void forceRemoveContainer(const std::string& name);
// Polls until `pred` holds or `timeoutMs` passes; returns whether it held.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000);

}  // namespace tarvok::testing
