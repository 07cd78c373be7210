/*
 * Containers are made, inspected and removed over the engine's HTTP API, with
 * EngineClient::fromEnvironment() asked anew for each request. ScopedContainer ties a container to
 * a scope, and the status, start time and cgroup readers all build on inspectContainer.
 * cgroupLimits then leaves the API for /proc and /sys/fs/cgroup, so the engine's process ids must
 * be visible to the test. EachEngine compares the engine that answers with the suite's parameter
 * before a test runs.
 */
#include "support/test_engine.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/json_writer.h"
#include "engine/engine.h"

namespace tarvok::testing {

ScopedContainer::ScopedContainer(const ContainerSetup& setup) : name_(setup.name) {
  // A container left under this name by an earlier run would make the create fail with a name
  // conflict.
  forceRemoveContainer(name_);
  JsonWriter w;
  w.beginObject();
  w.member("Image", kTestImage);
  if (setup.cmd.empty()) {
    w.key("Cmd").beginArray().string("/bin/sh").string("-c").string(setup.script).endArray();
  } else {
    w.member("Cmd", setup.cmd);
  }
  if (!setup.env.empty()) w.member("Env", setup.env);
  if (!setup.labels.empty()) w.member("Labels", setup.labels);
  if (setup.tty) w.member("Tty", true);
  // A container that ignores its stop signal is killed after one second, which keeps tests that
  // stop containers short.
  w.member("StopTimeout", int64_t{1});
  if (!setup.healthCmd.empty()) {
    // The API takes nanoseconds: 200 ms becomes 200000000. Widening comes before the product,
    // since 3000 ms would already exceed a 32-bit int.
    const int64_t interval = int64_t{setup.healthIntervalMs} * 1000000;
    w.key("Healthcheck").beginObject();
    w.key("Test").beginArray().string("CMD-SHELL").string(setup.healthCmd).endArray();
    w.member("Interval", interval);
    w.member("Timeout", int64_t{2000000000});
    // A single failed probe marks the container unhealthy, so a test need not wait for several
    // intervals.
    w.member("Retries", int64_t{1});
    w.endObject();
  }
  w.key("HostConfig").beginObject().member("NetworkMode", "none");
  if (setup.memory != 0) w.member("Memory", setup.memory);
  if (setup.memorySwap != 0) w.member("MemorySwap", setup.memorySwap);
  if (setup.nanoCpus != 0) w.member("NanoCpus", setup.nanoCpus);
  if (!setup.binds.empty()) w.member("Binds", setup.binds);
  w.endObject();
  w.endObject();
  auto created = EngineClient::fromEnvironment().body(
      "POST", "/containers/create?name=" + escapeContainerRef(name_), w.str());
  if (!created) throw std::runtime_error("create: " + created.error().message);
  auto reply = parseFirstJsonValue(*created);
  // A refusal may arrive as an ordinary body; lacking an Id, its text becomes the exception's
  // message.
  if (!reply || !reply->contains("Id")) throw std::runtime_error("create: " + *created);
  id_ = (*reply)["Id"].get<std::string>();
  if (setup.start) {
    auto started = EngineClient::fromEnvironment().body("POST", "/containers/" + id_ + "/start");
    // A successful start has an empty body, so text here is the engine's complaint.
    if (!started || !started->empty()) {
      throw std::runtime_error("start: " + (started ? *started : started.error().message));
    }
  }
}

ScopedContainer::~ScopedContainer() {
  // The id still finds this container if a test has renamed it.
  forceRemoveContainer(id_.empty() ? name_ : id_);
}

Json inspectContainer(const std::string& name) {
  auto body = EngineClient::fromEnvironment().body(
      "GET", "/containers/" + escapeContainerRef(name) + "/json");
  if (!body) return nullptr;
  auto parsed = parseFirstJsonValue(*body);
  // An error reply can be valid JSON too; State is what marks a real inspect record.
  if (!parsed || !parsed->contains("State")) return nullptr;
  return *parsed;
}

std::string containerStatus(const std::string& name) {
  // Podman reports "stopped" for a moment after a stop has returned, until
  // its cleanup marks the container "exited": that state is waited out (up
  // to 5 s). Docker never reports it.
  std::string status;
  for (int i = 0; i < 50; ++i) {
    const Json info = inspectContainer(name);
    // An unknown container gives an empty status, which ends the loop at once.
    status = info.is_null() ? "" : info["State"].value("Status", "");
    if (status != "stopped") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}

std::string containerStartedAt(const std::string& name) {
  const Json info = inspectContainer(name);
  return info.is_null() ? "" : info["State"].value("StartedAt", "");
}

void forceRemoveContainer(const std::string& name) {
  // Podman fails a forced removal when the container exits on its stop
  // signal while the engine is about to kill it; the next one goes through.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto reply = EngineClient::fromEnvironment().reply(
        "DELETE", "/containers/" + escapeContainerRef(name) + "?force=true");
    // Success, an unknown container (404) and a failed request all end the loop; only a server
    // error is tried again.
    if (!reply || reply->status < 500) return;
  }
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t numberIn(const std::string& text) {
  // "max" means no limit and becomes -1, matching the v1 quota file. Parsing stops at the first
  // non-digit, so "50000 100000" gives 50000, and the empty text of an unreadable file gives 0.
  return text.starts_with("max") ? -1 : std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

CgroupLimits cgroupLimits(const std::string& name) {
  CgroupLimits out;
  const Json info = inspectContainer(name);
  if (info.is_null() || !info["State"].value("Running", false)) return out;
  const int64_t pid = info["State"].value("Pid", int64_t{0});
  // Lines "N:controllers:path"; with cgroup v1 hierarchies mounted, those
  // hold the limits, else the unified one ("0::path").
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line, memoryDir, cpuDir, unifiedDir;
  while (std::getline(lines, line)) {
    // Only the first two colons split the line, so a path may hold colons itself.
    // "4:cpu,cpuacct:/x" has them at 1 and 13, leaving "cpu,cpuacct" and "/x".
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // Commas at both ends let whole names be matched: ",cpu," is found in ",cpu,cpuacct," but not
    // in ",cpuset,". The unified line has no controllers and becomes ",,".
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    const std::string path = line.substr(b + 1);
    if (controllers.find(",memory,") != std::string::npos)
      memoryDir = "/sys/fs/cgroup/memory" + path;
    if (controllers.find(",cpu,") != std::string::npos) cpuDir = "/sys/fs/cgroup/cpu" + path;
    if (controllers == ",,") unifiedDir = "/sys/fs/cgroup" + path;
  }
  // Both v1 directories are required, so a host that mounts v1 hierarchies for other controllers
  // only still reads the unified files.
  if (!memoryDir.empty() && !cpuDir.empty()) {
    out.memoryBytes = numberIn(readFile(memoryDir + "/memory.limit_in_bytes"));
    out.cpuQuotaMicros = numberIn(readFile(cpuDir + "/cpu.cfs_quota_us"));
    out.cpuPeriodMicros = numberIn(readFile(cpuDir + "/cpu.cfs_period_us"));
  } else if (!unifiedDir.empty()) {
    out.memoryBytes = numberIn(readFile(unifiedDir + "/memory.max"));
    const std::string cpu = readFile(unifiedDir + "/cpu.max");  // "quota period"
    out.cpuQuotaMicros = numberIn(cpu);
    // For "max 100000" the space is at 3, so the period is read from "100000" while the quota
    // above is -1.
    out.cpuPeriodMicros = numberIn(cpu.substr(cpu.find(' ') + 1));
  }
  return out;
}

void PrintTo(const CgroupLimits& limits, std::ostream* os) {
  *os << "{quota " << limits.cpuQuotaMicros << " us per " << limits.cpuPeriodMicros
      << " us, memory " << limits.memoryBytes << " B}";
}

const char* engineName(Engine engine) {
  return engine == Engine::Podman ? "podman" : "docker";
}

std::string engineTestName(const ::testing::TestParamInfo<Engine>& info) {
  // The test framework appends this to the instance's name, so it must be unique and made of
  // letters, digits or underscores.
  return engineName(info.param);
}

void PrintTo(Engine engine, std::ostream* os) {
  *os << engineName(engine);
}

namespace {

// The engine on DOCKER_HOST, or nothing when none answers.
std::optional<EngineIdentity> engineHere() {
  auto version = EngineClient::fromEnvironment().reply("GET", "/version");
  if (!version || version->status != 200) return std::nullopt;
  return engineIdentityFromVersion(version->body);
}

}  // namespace

void EachEngine::SetUp() {
  const char* host = std::getenv("DOCKER_HOST");
  const std::string where = host != nullptr ? host : "unset";
  const auto here = engineHere();
  // A failed assertion returns from SetUp, so the identity is present when it is read below.
  ASSERT_TRUE(here) << "no engine answers at DOCKER_HOST (" << where << ")";
  if (here->podman != podman()) {
    GTEST_SKIP() << "DOCKER_HOST (" << where << ") is not a " << engineName(GetParam())
                 << " engine; ctest points each instance at its engine's fixture";
  }
}

void runHealthCheck(const std::string& name) {
  const auto id = engineHere();
  // With no engine answering, this does nothing, and the caller sees no error.
  if (!id || !id->podman) return;
  // The native route (versioned: Podman serves its own routes only so).
  (void)EngineClient::fromEnvironment().body("GET", "/v" + escapeContainerRef(id->version) +
                                                        "/libpod/containers/" +
                                                        escapeContainerRef(name) + "/healthcheck");
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look catches a condition that came true during the final sleep; with a timeout of 0
  // it is the only look.
  return pred();
}

}  // namespace tarvok::testing
