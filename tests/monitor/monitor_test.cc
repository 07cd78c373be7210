// The health monitor, driven pass by pass against the private test engines
// (each test on each engine), with a local control plane receiving its
// alerts.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "monitor/monitor.h"
#include "probes/inventory.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/test_engine.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using testing::ContainerSetup;
using testing::containerStartedAt;
using testing::containerStatus;
using testing::EnvGuard;
using testing::ScopedContainer;
using testing::waitFor;

// Starts 1 and 3 of this container run; start 2 (the monitor's restart)
// exits at once, so the container stays down until started by hand.
constexpr const char* kFlakyScript =
    "n=$(cat /starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /starts; "
    "if [ $n = 2 ]; then exit 3; fi; trap 'exit 0' TERM; while true; do sleep 1; done";

// MonitorState lives in the fixture and carries over from one pass() to the next, so a test reads
// as a sequence: bring a container to some state, run a pass, compare the lines it logged, then
// look at the alerts and the record kept. Each test gets a new fixture and so starts with no
// records.
class MonitorTest : public testing::EachEngine {
 protected:
  void SetUp() override {
    EachEngine::SetUp();
    // A skip in the base set-up only returns from that function, so it has to be checked here
    // before the rest of the set-up goes on.
    if (IsSkipped()) return;
    plane_.server().Post("/agent/monitor-alert",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           // The handler runs on a server thread while the test thread reads the
                           // list, so both sides take mu_.
                           std::lock_guard lock(mu_);
                           alerts_.push_back(req.body);
                           res.status = 500;  // an error status still counts as sent
                         });
    plane_.start();
    env_.set("CONTROL_PLANE_URL", plane_.baseURL());
  }

  // Runs one pass and returns what it logged.
  std::vector<std::string> pass(int64_t maxTries = 3) {
    // Clearing first makes the returned lines those of this pass alone.
    logs_.clear();
    // The client is built anew for each pass, so a DOCKER_HOST changed between two passes takes
    // effect at the next one.
    runMonitorPass(EngineClient::fromEnvironment(), state_, maxTries);
    return logs_.messages();
  }

  // Returns a copy made under the lock, so callers can index it without holding mu_.
  std::vector<std::string> alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }

  // -1 means that no record is held, 0 that one is held with no failed attempt. The lookup uses
  // find(), since operator[] would insert the very entry whose absence some tests check.
  int64_t tries(const std::string& name) {
    auto it = state_.containers.find(name);
    return it == state_.containers.end() ? -1 : it->second.tries;
  }
  // False both for a name without a record and for one never seen healthy; tries() tells the two
  // apart.
  bool watched(const std::string& name) {
    auto it = state_.containers.find(name);
    return it != state_.containers.end() && it->second.seenHealthy;
  }

  // The names held: all of them, those watched and those escalated.
  struct MonitorNames {
    // Each record gives a name to tries, so watch and alerted are subsets of it.
    std::set<std::string> tries, watch, alerted;
  };
  static MonitorNames namesIn(const MonitorState& s) {
    MonitorNames out;
    for (const auto& [name, record] : s.containers) {
      out.tries.insert(name);
      if (record.seenHealthy) out.watch.insert(name);
      if (record.alerted) out.alerted.insert(name);
    }
    return out;
  }

  // The exact alert body for this host, with the time stamp it carried.
  static std::string expectedAlert(const std::string& body, const std::string& container,
                                   const std::string& type, const std::string& message,
                                   bool recovered) {
    // The time can't be known in advance, so it is cut out of the body and put back into the
    // expected text. A body without a well-formed stamp yields "?" and the comparison fails. The
    // rest must match byte for byte: the order of the keys, and "recovered" as a quoted string,
    // not a JSON boolean.
    std::smatch m;
    static const std::regex stamp(
        R"re("timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")re");
    const std::string ts = std::regex_search(body, m, stamp) ? m[1].str() : "?";
    return R"({"container":")" + container + R"(","hostname":")" + getHostname() +
           R"(","incident_type":")" + type + R"(","message":")" + message + R"(","recovered":")" +
           (recovered ? "true" : "false") + R"(","timestamp":")" + ts + R"("})";
  }

  MonitorState state_;
  testing::LogCapture logs_;
  EnvGuard env_;
  testing::TestServer plane_;
  std::mutex mu_;
  std::vector<std::string> alerts_;
};

// Walks one incident through its whole life with the default limit of 3. Run 1 is healthy and then
// stopped, attempt 1 starts run 2, which exits with 3, attempts 2 and 3 find it down, and run 3,
// started by hand, stays up.
TEST_P(MonitorTest, AFailingContainerIsRestartedOnceEscalatedOnceAndRecovers) {
  ContainerSetup setup;
  setup.name = "tarvok-mon-web";
  setup.script = kFlakyScript;
  ScopedContainer web(setup);

  EXPECT_EQ(pass(), std::vector<std::string>{});  // healthy: now watched
  EXPECT_TRUE(watched("tarvok-mon-web"));

  ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-mon-web/stop"));
  // Taken before the pass, so that a changed start time afterwards proves a restart and not just a
  // log line about one.
  const std::string stoppedStart = containerStartedAt(web.name());
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "[Monitor] problema em tarvok-mon-web: down (tentativa 1)",
                        "[Monitor] restart disparado em tarvok-mon-web",
                    }));
  // The restart really happened (and the second run exited at once).
  EXPECT_NE(containerStartedAt(web.name()), stoppedStart);
  // Without this wait the next pass could catch run 2 still running and take it for a recovery.
  ASSERT_TRUE(waitFor([&] { return containerStatus(web.name()) == "exited"; }));

  // Attempt 2 only counts: the restart belongs to attempt 1 and the escalation to attempt 3.
  EXPECT_EQ(pass(),
            std::vector<std::string>{"[Monitor] problema em tarvok-mon-web: down (tentativa 2)"});
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(pass(),
            (std::vector<std::string>{
                "[Monitor] problema em tarvok-mon-web: down (tentativa 3)",
                "[Monitor] Escalada enviada para tarvok-mon-web: nao voltou apos 3 tentativas",
            }));
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0], expectedAlert(alerts()[0], "tarvok-mon-web", "down",
                                       "nao voltou apos 3 tentativas", false));
  // Past the limit the count goes on, to 4 and 5, but there is neither another restart nor another
  // escalation.
  for (int n = 4; n <= 5; ++n) {
    EXPECT_EQ(pass(),
              std::vector<std::string>{"[Monitor] problema em tarvok-mon-web: down (tentativa " +
                                       std::to_string(n) + ")"});
  }
  EXPECT_EQ(alerts().size(), 1u);  // answered 500, never resent

  ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-mon-web/start"));
  ASSERT_EQ(containerStatus(web.name()), "running");
  // A recovery is reported to the control plane because this incident was escalated. The alert
  // still carries the type "down", the problem that has ended, although the container is healthy
  // by now.
  EXPECT_EQ(pass(),
            (std::vector<std::string>{
                "[Monitor] tarvok-mon-web recuperou sozinho",
                "[Monitor] Escalada enviada para tarvok-mon-web: recuperado automaticamente",
            }));
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1], expectedAlert(alerts()[1], "tarvok-mon-web", "down",
                                       "recuperado automaticamente", true));
  // The record stays with its count back at 0; a dropped record would give -1.
  EXPECT_EQ(tries("tarvok-mon-web"), 0);
  // A further healthy pass is silent, so the recovery is told once.
  EXPECT_EQ(pass(), std::vector<std::string>{});
}

// With a limit of 1, attempt 1 is both the one that restarts and the one that reaches the limit.
// The restart is logged before the escalation, and the pass doesn't wait to see whether it helped.
TEST_P(MonitorTest, MaxTriesOneRestartsAndEscalatesInTheSamePass) {
  ContainerSetup setup;
  setup.name = "tarvok-mon-one";
  setup.script = kFlakyScript;
  ScopedContainer one(setup);
  // This healthy pass is needed first: a container never seen healthy would be neither restarted
  // nor escalated.
  EXPECT_EQ(pass(1), std::vector<std::string>{});
  ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-mon-one/stop"));
  EXPECT_EQ(pass(1),
            (std::vector<std::string>{
                "[Monitor] problema em tarvok-mon-one: down (tentativa 1)",
                "[Monitor] restart disparado em tarvok-mon-one",
                "[Monitor] Escalada enviada para tarvok-mon-one: nao voltou apos 1 tentativas",
            }));
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0], expectedAlert(alerts()[0], "tarvok-mon-one", "down",
                                       "nao voltou apos 1 tentativas", false));
}

TEST_P(MonitorTest, NeverHealthyContainersAreCountedButNeverTouched) {
  ContainerSetup setup;
  setup.name = "tarvok-mon-broken";
  setup.script = "exit 1";
  ScopedContainer broken(setup);
  // A pass that caught the container before its exit could see it running and begin to watch it,
  // which would defeat the test.
  ASSERT_TRUE(waitFor([&] { return containerStatus(broken.name()) == "exited"; }));
  const std::string started = containerStartedAt(broken.name());
  // The set-up is reused, so the second container differs only in its name and in never being
  // started.
  setup.name = "tarvok-mon-created";
  setup.start = false;
  ScopedContainer created(setup);

  // The limit of 1 is the strictest choice: a watched container would be restarted and escalated
  // in the first of these passes, so four silent ones show that neither happens.
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(pass(1), std::vector<std::string>{});
  EXPECT_EQ(tries("tarvok-mon-broken"), 4);
  EXPECT_EQ(tries("tarvok-mon-created"), 4);
  EXPECT_FALSE(watched("tarvok-mon-broken"));
  // The unchanged start time shows that no restart took place, logged or not.
  EXPECT_EQ(containerStartedAt(broken.name()), started);
  EXPECT_TRUE(alerts().empty());
}

TEST_P(MonitorTest, ShortLivedNeverHealthyContainersLeaveNothingBehind) {
  ContainerSetup setup;
  setup.name = "tarvok-mon-steady";
  ScopedContainer steady(setup);
  EXPECT_EQ(pass(), std::vector<std::string>{});

  // Generations of containers that are created, never run, and removed
  // again: after each pass the state holds the names of that pass's
  // listing, not of every container ever seen.
  for (int generation = 1; generation <= 3; ++generation) {
    // Declared inside the loop, so the four containers are removed at the end of each round,
    // before the next round's listing.
    std::vector<std::unique_ptr<ScopedContainer>> brief;
    std::set<std::string> listedNames{"tarvok-mon-steady"};
    for (int i = 1; i <= 4; ++i) {
      ContainerSetup s;
      // The generation is part of the name, as in "tarvok-mon-brief-2-3", so a name left over from
      // an earlier round can't pass for a current one.
      s.name = "tarvok-mon-brief-" + std::to_string(generation) + "-" + std::to_string(i);
      s.start = false;
      brief.push_back(std::make_unique<ScopedContainer>(s));
      listedNames.insert(s.name);
    }
    EXPECT_EQ(pass(), std::vector<std::string>{});
    const MonitorNames names = namesIn(state_);
    // Five names in each round, the steady one and four brief ones. If old names were kept, the
    // third round would hold 13.
    EXPECT_EQ(names.tries, listedNames) << "generation " << generation;
    EXPECT_EQ(names.watch, std::set<std::string>{"tarvok-mon-steady"});
    EXPECT_TRUE(names.alerted.empty());
  }
  // The last generation is gone by now, and one more pass drops its four names without a word.
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_EQ(namesIn(state_).tries, std::set<std::string>{"tarvok-mon-steady"});
}

TEST_P(MonitorTest, AFailedListingKeepsTheStateAndAnEmptyOneSweepsIt) {
  {
    ContainerSetup setup;
    setup.name = "tarvok-mon-gone";
    ScopedContainer gone(setup);
    EXPECT_EQ(pass(), std::vector<std::string>{});
    ASSERT_TRUE(watched("tarvok-mon-gone"));
    {
      // Overrides the engine address for this block only; when the guard goes, the fixture's
      // engine is reached again.
      EnvGuard noEngine;
      noEngine.set("DOCKER_HOST", "unix:///tmp/tarvok-no-engine-here.sock");
      EXPECT_EQ(pass(), std::vector<std::string>{
                            "[Monitor] Falha ao listar containers (docker socket acessivel?)"});
    }
    // A listing that failed says nothing about the containers, so the record stays as it was:
    // still watched, with no attempt counted.
    EXPECT_TRUE(watched("tarvok-mon-gone"));
    EXPECT_EQ(tries("tarvok-mon-gone"), 0);
  }
  // The container is removed: the engine now lists nothing.
  ASSERT_EQ(EngineClient::fromEnvironment().listContainers()->size(), 0u);
  // An empty listing that succeeded is an answer: the record is dropped, and the removal of a
  // watched container raises no problem line.
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_FALSE(watched("tarvok-mon-gone"));
  EXPECT_EQ(tries("tarvok-mon-gone"), -1);
}

// The listing element of a container, as the engine reports it.
ListedContainer listed(const std::string& name) {
  // A failed listing is treated as an empty one, so the caller gets a default element in both
  // cases.
  for (const ListedContainer& c :
       EngineClient::fromEnvironment().listContainers().value_or(std::vector<ListedContainer>{})) {
    // A container that can't be named has no value here, which never equals a string, so it is
    // passed over.
    if (containerName(c) == name) return c;
  }
  return {};
}

std::string describe(const ListedContainer& c) {
  return c.State + " / " + c.Status;
}

// The problem a pass sees in a container, from the engine's listings as the
// pass reads them; "absent" when not listed.
std::string problemSeen(const std::string& name) {
  // A state of its own keeps the fixture's records out of this. It is declared before the listing
  // because the listing's entries refer to records inside it.
  MonitorState state;
  MonitorListing listing = readMonitorListing(EngineClient::fromEnvironment(), state);
  for (const auto& [entry, problem] : listing.containers) {
    if (entry->first == name) return problem.value_or("healthy");
  }
  return "absent";
}

// Returns "" when the container can't be inspected and when it has no health check, so neither is
// mistaken for a verdict.
std::string healthOf(const std::string& name) {
  const Json info = testing::inspectContainer(name);
  if (info.is_null() || !info["State"].contains("Health")) return "";
  return info["State"]["Health"].value("Status", "");
}

// On Podman the checks run when the test runs them (no systemd here), and
// its listing tells no health in "Status": the pass reads the engine's
// listing of unhealthy containers beside it.
TEST_P(MonitorTest, HealthReasonsOfRealContainers) {
  ContainerSetup setup;
  setup.name = "tarvok-mon-sick";
  setup.healthCmd = "false";
  ScopedContainer sick(setup);
  setup.name = "tarvok-mon-fine";
  setup.healthCmd = "true";
  ScopedContainer fine(setup);
  setup.name = "tarvok-mon-paused";
  // Cleared again because the set-up is shared: the paused container is to have no check at all.
  setup.healthCmd = "";
  ScopedContainer paused(setup);
  ASSERT_TRUE(EngineClient::fromEnvironment().body("POST", "/containers/tarvok-mon-paused/pause"));
  // Runs a check before reading the verdict. One failure need not be enough for "unhealthy", so
  // waitFor repeats this until the engine has changed its mind.
  const auto checked = [](const std::string& name, const std::string& health) {
    testing::runHealthCheck(name);
    return healthOf(name) == health;
  };

  ASSERT_TRUE(waitFor([&] { return checked(sick.name(), "unhealthy"); }));
  ASSERT_TRUE(waitFor([&] { return checked(fine.name(), "healthy"); }));
  EXPECT_EQ(problemSeen(sick.name()), "unhealthy") << describe(listed(sick.name()));
  EXPECT_EQ(problemSeen(fine.name()), "healthy") << describe(listed(fine.name()));
  // A paused container counts as down although its processes still exist.
  EXPECT_EQ(problemSeen(paused.name()), "down") << describe(listed(paused.name()));
  // Shows that the two engines reach the same results by different ways: Docker tells the health
  // in the listing element itself, Podman does not.
  EXPECT_EQ(statusTellsHealth(listed(sick.name())), !podman()) << describe(listed(sick.name()));
  (void)EngineClient::fromEnvironment().body("POST", "/containers/tarvok-mon-paused/unpause");
}

TARVOK_ON_EACH_ENGINE(MonitorTest);

}  // namespace
}  // namespace tarvok
