#pragma once
// Containers on the private test engines (started by the "engine" and
// "podman" test fixtures; DOCKER_HOST points at the test's one). Made
// through the engine API itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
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
// "running", "exited", ... or empty; never Podman's passing "stopped".
std::string containerStatus(const std::string& name);
// The container's start time as the engine reports it.
std::string containerStartedAt(const std::string& name);
void forceRemoveContainer(const std::string& name);
// Polls until `pred` holds or `timeoutMs` passes; returns whether it held.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000);

// The limits in force for a running container, from the kernel's cgroup
// files of its main process (the engine's record may say otherwise). A
// quota of -1: no CPU limit; 0 everywhere when the container does not run.
struct CgroupLimits {
  int64_t cpuQuotaMicros = 0;
  int64_t cpuPeriodMicros = 0;
  int64_t memoryBytes = 0;
  bool operator==(const CgroupLimits&) const = default;
};
CgroupLimits cgroupLimits(const std::string& name);
void PrintTo(const CgroupLimits& limits, std::ostream* os);

// The engines a suite runs on.
enum class Engine { Docker, Podman };
const char* engineName(Engine engine);
void PrintTo(Engine engine, std::ostream* os);

// A suite run on each engine: TEST_P(Suite, ...) with Suite derived from
// EachEngine and TARVOK_ON_EACH_ENGINE(Suite) after it. Each instance's name
// ends in "/docker" or "/podman", and the test CMake gives each its engine's
// fixture, lock and DOCKER_HOST (tarvok_add_test ENGINES). An instance whose
// DOCKER_HOST is another engine (the binary run by hand) is skipped.
class EachEngine : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  bool podman() const { return GetParam() == Engine::Podman; }
};
std::string engineTestName(const ::testing::TestParamInfo<Engine>& info);
#define TARVOK_ON_EACH_ENGINE(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(                                                                    \
      Engines, Suite,                                                                          \
      ::testing::Values(::tarvok::testing::Engine::Docker, ::tarvok::testing::Engine::Podman), \
      ::tarvok::testing::engineTestName)

// Runs the container's health check once now, where the engine does not run
// them by itself (Podman without systemd); elsewhere does nothing.
void runHealthCheck(const std::string& name);

}  // namespace tarvok::testing
