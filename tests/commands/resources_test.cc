// "update_resources" against the private test engines (DOCKER_HOST is set by
// the test fixtures): limits changed in place, containers recreated with a
// new WORKERS entry, and recreates the engine refuses, on each engine; what
// only the first one shows (its messages, an int64 health-check interval)
// on that one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "support/test_engine.h"

namespace tarvok {
namespace {

using testing::ContainerSetup;
using testing::containerStartedAt;
using testing::containerStatus;
using testing::inspectContainer;
using testing::ScopedContainer;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1 << 30;

// A recreated container has a new ID, which ScopedContainer does not know:
// this removes whatever holds the name at the end.
struct RemoveByName {
  std::string name;
  ~RemoveByName() { testing::forceRemoveContainer(name); }
};

CommandResponse updateResources(const std::string& target,
                                const std::map<std::string, std::string>& args) {
  return testing::runCommand("update_resources", target, args);
}

// A long-running container with limits the engine lets an update raise
// (a memory+swap limit well above every memory limit used here).
ContainerSetup limitedSetup(const std::string& name) {
  ContainerSetup setup;
  setup.name = name;
  setup.env = {"A=1", "WORKERS=2", "WORKERS=3"};
  setup.labels = {{"tarvok.role", "web"}, {"tarvok.tier", "2"}};
  setup.memory = 64 * kMiB;
  setup.memorySwap = 4 * kGiB;
  setup.nanoCpus = 500000000;
  return setup;
}

std::vector<std::string> envOf(const Json& info) {
  std::vector<std::string> env;
  for (const auto& e : info["Config"]["Env"]) env.push_back(e.get<std::string>());
  return env;
}

int64_t hostLimit(const Json& info, const char* name) {
  return info["HostConfig"][name].get<int64_t>();
}

// Env without the entries Podman adds by itself, in order. (Podman keeps
// Env as a map: one entry a name, in an order of its own.)
std::vector<std::string> ownEnvOf(const Json& info) {
  std::vector<std::string> env;
  for (const auto& e : envOf(info)) {
    if (!e.starts_with("PATH=") && !e.starts_with("TERM=") && !e.starts_with("container=") &&
        !e.starts_with("HOSTNAME=")) {
      env.push_back(e);
    }
  }
  return env;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The resource update on each engine.
class UpdateResourcesEach : public testing::EachEngine {};

TEST_P(UpdateResourcesEach, LimitsAloneChangeTheRunningContainerInPlace) {
  ScopedContainer c(limitedSetup("tarvok-res-inplace"));
  const std::string startedAt = containerStartedAt(c.name());
  struct Case {
    std::map<std::string, std::string> args;
    int64_t nanoCpus, memory;  // expected afterwards
  };
  const Case cases[] = {
      {{{"cpus", "1.5"}, {"ram_limit", "512m"}}, 1500000000, 512 * kMiB},
      {{{"cpus", "0.25"}, {"ram_limit", "2G"}}, 250000000, 2 * kGiB},
      {{{"ram_limit", " 1g "}}, 250000000, kGiB},
      {{{"ram_limit", "16777216"}}, 250000000, 16 * kMiB},
      {{{"cpus", "1"}}, 1000000000, 16 * kMiB},
      // Nothing given: an empty update changes nothing.
      {{}, 1000000000, 16 * kMiB},
  };
  for (const auto& c2 : cases) {
    const CommandResponse r = updateResources(c.name(), c2.args);
    EXPECT_TRUE(r.Success) << r.Error;
    // Podman's own route answers with the container's ID.
    EXPECT_EQ(r.Output, "Limites atualizados: tarvok-res-inplace. Detalhes: " +
                            (podman() ? c.id() + "\n" : std::string("{\"Warnings\":null}\n")));
    // In force, as the kernel has them: a CPU count as a quota per 100 ms.
    EXPECT_EQ(testing::cgroupLimits(c.name()),
              (testing::CgroupLimits{c2.nanoCpus / 10000, 100000, c2.memory}));
    if (!podman()) {
      // Podman 4.3 keeps its record of the limits as they were made.
      const Json info = inspectContainer(c.name());
      ASSERT_FALSE(info.is_null());
      EXPECT_EQ(hostLimit(info, "NanoCpus"), c2.nanoCpus);
      EXPECT_EQ(hostLimit(info, "Memory"), c2.memory);
    }
  }
  // Never stopped: the same container, started once.
  EXPECT_EQ(inspectContainer(c.name())["Id"], c.id());
  EXPECT_EQ(containerStatus(c.name()), "running");
  EXPECT_EQ(containerStartedAt(c.name()), startedAt);
}

TEST(UpdateResourcesEngine, AnUpdateTheEngineRefusesIsPassedOnAsDetails) {
  ScopedContainer c(limitedSetup("tarvok-res-refused"));
  // Below the engine's minimum of 6 MB.
  const CommandResponse r = updateResources(c.name(), {{"ram_limit", "1048576"}});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output,
            "Limites atualizados: tarvok-res-refused. Detalhes: "
            "{\"message\":\"Minimum memory limit allowed is 6MB\"}\n");
  EXPECT_EQ(hostLimit(inspectContainer(c.name()), "Memory"), 64 * kMiB);
}

TEST_P(UpdateResourcesEach, WorkersRecreatesTheContainerWithItsOwnConfiguration) {
  struct Case {
    std::vector<std::string> env;
    std::map<std::string, std::string> args;
    std::vector<std::string> wantEnv;
    // Podman's: one entry a name (the last of each), in no fixed order.
    std::vector<std::string> wantPodmanEnv;
    int64_t wantNanoCpus;
  };
  const Case cases[] = {
      {{"A=1", "WORKERS=2", "WORKERS=3"},
       {{"workers", "8"}, {"cpus", "1.5"}},
       {"A=1", "WORKERS=8", "WORKERS=3"},
       {"A=1", "WORKERS=8"},
       1500000000},
      // No WORKERS entry: appended last; no limits given: they stay.
      {{"A=1", "workers=5"},
       {{"workers", "4"}},
       {"A=1", "workers=5", "WORKERS=4"},
       {"A=1", "WORKERS=4", "workers=5"},
       500000000},
  };
  for (const auto& c : cases) {
    ContainerSetup setup = limitedSetup("tarvok-res-recreate");
    setup.env = c.env;
    setup.binds = {"tarvok-res-vol:/data"};
    ScopedContainer old(setup);
    RemoveByName cleanup{old.name()};
    const Json before = inspectContainer(old.name());

    testing::LogCapture logs;
    const CommandResponse r = updateResources(old.name(), c.args);
    ASSERT_TRUE(r.Success) << r.Error;
    const std::string prefix =
        "Container tarvok-res-recreate recriado com sucesso com novos limites. Detalhes: ";
    ASSERT_TRUE(r.Output.starts_with(prefix)) << r.Output;
    std::string shownArgs;
    for (const auto& [name, value] : c.args) shownArgs += " " + name + "=" + value;
    EXPECT_EQ(logs.steadyMessages(),
              (std::vector<std::string>{
                  "[Agent] Action: update_resources Target: tarvok-res-recreate",
                  "[Agent] Recriando container tarvok-res-recreate para aplicar nova env "
                  "WORKERS...",
                  "[Agent] Command cmd-1 done: action=update_resources target=tarvok-res-recreate "
                  "outcome=ok duration=Nms" +
                      shownArgs}));

    const Json after = inspectContainer(old.name());
    ASSERT_FALSE(after.is_null());
    // The details are the create reply: the new container's ID.
    auto details = parseFirstJsonValue(r.Output.substr(prefix.size()));
    ASSERT_TRUE(details) << r.Output;
    EXPECT_EQ((*details)["Id"], after["Id"]);
    EXPECT_NE(after["Id"], old.id());
    EXPECT_EQ(after["State"]["Status"], "running");
    // The original is gone, not left aside.
    EXPECT_TRUE(inspectContainer(old.id()).is_null());
    auto all = EngineClient::fromEnvironment().listContainers();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);

    if (podman()) {
      EXPECT_EQ(sorted(ownEnvOf(after)), c.wantPodmanEnv);
    } else {
      EXPECT_EQ(envOf(after), c.wantEnv);
    }
    EXPECT_EQ(hostLimit(after, "NanoCpus"), c.wantNanoCpus);
    EXPECT_EQ(testing::cgroupLimits(old.name()).cpuQuotaMicros, c.wantNanoCpus / 10000);
    // Everything else survives, large whole numbers included.
    EXPECT_EQ(after["Config"]["Image"], before["Config"]["Image"]);
    EXPECT_EQ(after["Config"]["Cmd"], before["Config"]["Cmd"]);
    EXPECT_EQ(after["Config"]["Labels"], before["Config"]["Labels"]);
    EXPECT_EQ(hostLimit(after, "Memory"), 64 * kMiB);
    EXPECT_EQ(hostLimit(after, "MemorySwap"), 4 * kGiB);
    EXPECT_EQ(after["HostConfig"]["NetworkMode"], "none");
    EXPECT_EQ(after["HostConfig"]["Binds"], before["HostConfig"]["Binds"]);
    EXPECT_EQ(after["HostConfig"]["Ulimits"], before["HostConfig"]["Ulimits"]);
    ASSERT_EQ(after["Mounts"].size(), 1u);
    EXPECT_EQ(after["Mounts"][0]["Name"], "tarvok-res-vol");
    EXPECT_EQ(after["Mounts"][0]["Destination"], "/data");
  }
}

TEST_P(UpdateResourcesEach, WorkersForAnUnknownContainerFallsBackToTheInPlaceUpdate) {
  testing::forceRemoveContainer("tarvok-res-missing");
  testing::LogCapture logs;
  const CommandResponse r =
      updateResources("tarvok-res-missing", {{"workers", "4"}, {"cpus", "1"}});
  EXPECT_TRUE(r.Success) << r.Error;
  // The engine's error object (on Podman, its own route's).
  EXPECT_EQ(r.Output,
            podman()
                ? "Limites atualizados: tarvok-res-missing. Detalhes: "
                  "{\"cause\":\"no such container\",\"message\":\"no container with name or "
                  "ID \\\"tarvok-res-missing\\\" found: no such container\",\"response\":404}\n"
                : "Limites atualizados: tarvok-res-missing. Detalhes: "
                  "{\"message\":\"No such container: tarvok-res-missing\"}\n");
  EXPECT_EQ(logs.messages().size(), 2u);  // the action and audit lines, no recreate
  EXPECT_EQ(containerStatus("tarvok-res-missing"), "");
}

TEST_P(UpdateResourcesEach, ARefusedRecreateLeavesTheOriginalAsItWas) {
  // The original is never removed before its successor runs: whatever step
  // the engine refuses, the same container is there afterwards, with its
  // configuration, running again if it ran.
  struct Case {
    const char* name;
    std::map<std::string, std::string> args;
    bool nameTaken;  // another container holds the name the original moves to
    const char *dockerError, *podmanError;
  };
  const char* refused = "Erro ao recriar container: ";
  const Case cases[] = {
      // Below the least CPU share the kernel takes: Podman refuses the
      // create, Docker makes the container and then cannot start it.
      {"cpus refused",
       {{"workers", "5"}, {"cpus", "0.001"}, {"ram_limit", "128m"}},
       false,
       "Erro ao iniciar container recriado: ",
       refused},
      // More memory than the container's memory+swap limit.
      {"memory refused", {{"workers", "5"}, {"ram_limit", "8g"}}, false, refused, refused},
      {"name aside taken", {{"workers", "5"}}, true, refused, refused},
  };
  for (const auto& c : cases) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (running ? ", running" : ", created"));
      ContainerSetup setup = limitedSetup("tarvok-res-restore");
      setup.start = running;
      ScopedContainer old(setup);
      RemoveByName cleanup{old.name()};
      std::optional<ScopedContainer> blocker;
      if (c.nameTaken) {
        ContainerSetup other;
        other.name = old.name() + "-old-" + old.id().substr(0, 12);
        other.start = false;
        blocker.emplace(other);
      }
      const Json before = inspectContainer(old.name());

      const CommandResponse r = updateResources(old.name(), c.args);
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Output, "");
      EXPECT_TRUE(r.Error.starts_with(podman() ? c.podmanError : c.dockerError)) << r.Error;
      EXPECT_TRUE(r.Error.ends_with(" (container original restaurado)")) << r.Error;

      const Json after = inspectContainer(old.name());
      ASSERT_FALSE(after.is_null());
      EXPECT_EQ(after["Id"], old.id());
      EXPECT_EQ(after["Name"], before["Name"]);
      EXPECT_EQ(after["State"]["Status"], running ? "running" : before["State"]["Status"]);
      EXPECT_EQ(after["Config"], before["Config"]);
      EXPECT_EQ(after["HostConfig"], before["HostConfig"]);
      // Nothing else was left behind.
      auto all = EngineClient::fromEnvironment().listContainers();
      ASSERT_TRUE(all);
      EXPECT_EQ(all->size(), c.nameTaken ? 2u : 1u);
      if (blocker) {
        EXPECT_EQ(inspectContainer(blocker->name())["Id"], blocker->id());
      }
    }
  }
}

TEST_P(UpdateResourcesEach, ARecreatedContainerThatDoesNotStartIsRemovedAndTheOriginalKept) {
  ContainerSetup setup;
  setup.name = "tarvok-res-nostart";
  setup.cmd = {"/no-such-program"};
  setup.start = false;
  ScopedContainer old(setup);
  RemoveByName cleanup{old.name()};
  const Json before = inspectContainer(old.name());

  const CommandResponse r = updateResources(old.name(), {{"workers", "2"}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Output, "");
  EXPECT_TRUE(r.Error.starts_with("Erro ao iniciar container recriado: ")) << r.Error;
  EXPECT_NE(r.Error.find("/no-such-program"), std::string::npos) << r.Error;
  EXPECT_TRUE(r.Error.ends_with(" (container original restaurado)")) << r.Error;
  // The original under its name, as it was; the new one gone.
  const Json after = inspectContainer(old.name());
  ASSERT_FALSE(after.is_null());
  EXPECT_EQ(after["Id"], old.id());
  EXPECT_EQ(after["Config"]["Env"], before["Config"]["Env"]);
  auto all = EngineClient::fromEnvironment().listContainers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TARVOK_ON_EACH_ENGINE(UpdateResourcesEach);

// Every number of a record, by its path ("HostConfig.Memory",
// "Config.Healthcheck.Interval"), as the engine wrote it.
void collectNumbers(const Json& v, const std::string& path, std::map<std::string, Json>& out) {
  if (v.is_number()) {
    out[path] = v;
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.items()) collectNumbers(member, path + "." + key, out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      collectNumbers(v[i], path + "[" + std::to_string(i) + "]", out);
    }
  }
}

TEST(UpdateResourcesEngine, AnInt64HealthCheckIntervalSurvivesRestoreAndRecreate) {
  // The engine takes the largest int64 as a health check's interval (in
  // nanoseconds); read into a double it comes back as 9223372036854776000,
  // which the engine refuses, so the container could be neither recreated
  // nor put back.
  constexpr int64_t kInterval = std::numeric_limits<int64_t>::max();
  const std::string name = "tarvok-res-int64";
  testing::forceRemoveContainer(name);
  RemoveByName cleanup{name};
  JsonWriter w;
  w.beginObject()
      .member("Image", testing::kTestImage)
      .member("Cmd", std::vector<std::string>{"/bin/sh", "-c",
                                              "trap 'exit 0' TERM; while true; do sleep 1; done"})
      .member("Env", std::vector<std::string>{"A=1", "WORKERS=2"})
      .member("StopTimeout", int64_t{1});
  w.key("Healthcheck").beginObject();
  w.member("Test", std::vector<std::string>{"CMD-SHELL", "true"});
  w.member("Interval", kInterval)
      .member("Timeout", int64_t{2000000000})
      .member("Retries", int64_t{1});
  w.endObject();
  w.key("HostConfig").beginObject();
  w.member("NetworkMode", "none").member("Memory", 64 * kMiB).member("MemorySwap", 4 * kGiB);
  w.member("NanoCpus", int64_t{500000000});
  w.endObject().endObject();
  auto created =
      EngineClient::fromEnvironment().reply("POST", "/containers/create?name=" + name, w.str());
  ASSERT_TRUE(created && created->status == 201)
      << (created ? created->body : created.error().message);
  auto started = EngineClient::fromEnvironment().reply("POST", "/containers/" + name + "/start");
  ASSERT_TRUE(started && started->status == 204);
  const Json before = inspectContainer(name);
  ASSERT_EQ(before["Config"]["Healthcheck"]["Interval"].get<int64_t>(), kInterval);

  // A create the engine refuses (more CPUs than the host has): the original
  // is still there, exactly as it was, every number included.
  CommandResponse r = updateResources(name, {{"workers", "5"}, {"cpus", "1000"}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.ends_with(" (container original restaurado)")) << r.Error;
  const Json restored = inspectContainer(name);
  ASSERT_FALSE(restored.is_null());
  EXPECT_EQ(restored["Id"], before["Id"]);
  EXPECT_EQ(restored["State"]["Status"], "running");
  for (const char* part : {"Config", "HostConfig"}) {
    std::map<std::string, Json> want, got;
    collectNumbers(before[part], part, want);
    collectNumbers(restored[part], part, got);
    EXPECT_EQ(got, want);
    EXPECT_EQ(restored[part], before[part]) << part;
  }

  // With the interval read and written exactly, the recreate goes through.
  r = updateResources(name, {{"workers", "8"}, {"ram_limit", "128m"}});
  ASSERT_TRUE(r.Success) << r.Error;
  const Json after = inspectContainer(name);
  ASSERT_FALSE(after.is_null());
  EXPECT_NE(after["Id"], restored["Id"]);
  EXPECT_EQ(after["State"]["Status"], "running");
  EXPECT_EQ(envOf(after), (std::vector<std::string>{"A=1", "WORKERS=8"}));
  EXPECT_EQ(after["Config"]["Healthcheck"]["Interval"].get<int64_t>(), kInterval);
  EXPECT_EQ(after["Config"]["Healthcheck"], before["Config"]["Healthcheck"]);
  EXPECT_EQ(hostLimit(after, "Memory"), 128 * kMiB);
  EXPECT_EQ(hostLimit(after, "MemorySwap"), 4 * kGiB);
  EXPECT_EQ(hostLimit(after, "NanoCpus"), 500000000);
}

}  // namespace
}  // namespace tarvok
