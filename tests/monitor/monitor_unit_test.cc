// The monitor's settings, its reading of listing elements, and its alert
// post, without an engine.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

using testing::EnvGuard;
using testing::LogCapture;

// Each variable is judged alone, and a bad value gives that setting's default without affecting
// the others. Only exactly "1" enables the monitor, so "true", "yes" and "1 " leave it off. A
// number must be positive and fill the whole string: "+45" is 45, while " 60" and "30s" give 30
// and "3 " gives the default 3.
TEST(MonitorSettings, ParsedAsTheAgentDocuments) {
  struct Case {
    // Unset and empty are separate cases, which is why these are pointers: "" is set in the
    // environment, nullptr is removed from it.
    const char* monitor;  // nullptr: unset
    const char* interval;
    const char* maxTries;
    bool enabled;
    // The upper bound is what 64-bit nanoseconds hold, about 9223372036.85 seconds, so 9223372036
    // is kept and one more falls back to 30.
    int64_t seconds;
    int64_t tries;
  };
  const Case cases[] = {
      {"1", "90", "5", true, 90, 5},
      {"1", "+45", "1", true, 45, 1},
      {nullptr, nullptr, nullptr, false, 30, 3},
      {"true", "0", "0", false, 30, 3},
      {"yes", "-5", "-1", false, 30, 3},
      {"1 ", "abc", "x", false, 30, 3},
      {"", "30s", "2.5", false, 30, 3},
      {"1", " 60", "3 ", true, 30, 3},
      {"1", "1.5", "", true, 30, 3},
      {"1", "9223372036", nullptr, true, 9223372036, 3},  // the largest that fits
      {"1", "9223372037", nullptr, true, 30, 3},          // too large: default
      {"1", "99999999999999999999", nullptr, true, 30, 3},
  };
  for (const auto& c : cases) {
    // A guard per case, so that no case sees the variables of the one before.
    EnvGuard env;
    // Unsetting is explicit because the environment the tests run in may already hold the
    // variable.
    const auto put = [&env](const char* name, const char* v) {
      if (v != nullptr) {
        env.set(name, v);
      } else {
        env.unset(name);
      }
    };
    put("AGENT_MONITOR", c.monitor);
    put("MONITOR_INTERVAL", c.interval);
    put("AGENT_MONITOR_MAX_TRIES", c.maxTries);
    const MonitorSettings s = readMonitorSettings();
    const std::string what = std::string(c.monitor ? c.monitor : "-") + "/" +
                             (c.interval ? c.interval : "-") + "/" +
                             (c.maxTries ? c.maxTries : "-");
    EXPECT_EQ(s.enabled, c.enabled) << what;
    EXPECT_EQ(s.interval.count(), c.seconds) << what;
    EXPECT_EQ(s.maxTries, c.tries) << what;
  }
}

TEST(MonitorSettings, OffMeansSilentAndOnLogsTheStartLine) {
  const ControlPlaneAccess plain;
  {
    EnvGuard env;
    // Not "1", so the monitor is off.
    env.set("AGENT_MONITOR", "true");
    LogCapture logs;
    SimulatedClock clock;
    // Called on the test's own thread with nothing to stop it: a loop that began to wait would
    // hang here, since nobody moves this clock.
    containerMonitorLoop(plain, EngineClient::fromEnvironment(), clock);  // returns at once
    EXPECT_TRUE(logs.lines().empty());
  }
  MonitorSettings s;
  s.enabled = true;
  s.interval = std::chrono::seconds(90);
  SimulatedClock clock;
  LogCapture logs;
  std::stop_source stop;
  std::thread monitor(
      [&] { runContainerMonitor(EngineClient::fromEnvironment(), s, clock, stop.get_token()); });
  // Waits until the loop is asleep, so that its deadline can be read without a race.
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The clock stands at its origin, so the deadline is 90 seconds after it. The loop waits before
  // its first pass, and as time never moves here, no pass runs.
  EXPECT_EQ(clock.sleeperDeadlines(),
            std::vector<Clock::SteadyTime>{Clock::SteadyTime{} + s.interval});
  stop.request_stop();  // wakes the first wait at once
  monitor.join();
  // The start line alone: a pass without an engine would have added a failure line. The 90 seconds
  // are printed as 1m30s, and the 3 is the default limit.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{
                "[Monitor] Container monitor ativo (intervalo 1m30s, max 3 tentativas)"});
}

// The problem comes from State first: only exactly "running" goes on to look for "(unhealthy)" in
// Status, "restarting" is a restart loop, and other values, even a number or "Running", are down.
// The name is the first of Names without one leading slash, so "//x" gives "/x". Without a usable
// list the first 12 characters of Id serve, but a first entry that isn't a string gives no name,
// even with an Id there.
TEST(MonitorListing, HealthReasonAndNameFromListingElements) {
  struct Case {
    const char* element;
    const char* problem;  // nullptr: none (healthy)
    const char* name;     // nullptr: none (the container cannot be named)
  };
  const std::string id64(64, 'f');
  const Case cases[] = {
      {R"j({"State":"running","Status":"Up 2 hours","Names":["/web"]})j", nullptr, "web"},
      {R"j({"State":"running","Status":"Up 1 minute (healthy)","Names":["/a","/b"]})j", nullptr,
       "a"},
      {R"j({"State":"running","Status":"Up 1 minute (health: starting)","Names":["db"]})j", nullptr,
       "db"},
      {R"j({"State":"running","Status":"Up 5 minutes (unhealthy)","Names":["/api"]})j", "unhealthy",
       "api"},
      {R"j({"State":"restarting","Names":["/loop"]})j", "restart_loop", "loop"},
      {R"j({"State":"exited","Names":["/"]})j", "down", ""},
      {R"j({"State":"dead","Names":["//x"]})j", "down", "/x"},
      {R"j({"State":"created","Names":[]})j", "down", ""},
      {R"j({"State":"paused","Id":"0123456789abcdef"})j", "down", "0123456789ab"},
      {R"j({"State":"Running","Id":"short"})j", "down", "short"},
      {R"j({"State":7,"Names":"web","Id":"abc"})j", "down", "abc"},
      {R"j({"Status":"(unhealthy)","Names":null})j", "down", ""},
      {R"j({"State":"running","Names":[null],"Id":"abc"})j", nullptr, nullptr},
      {R"j({"State":"exited","Names":[7,"/web"]})j", "down", nullptr},
  };
  for (const auto& c : cases) {
    // The element goes through the real reply parser, so the table also checks that a field of the
    // wrong type doesn't cost the whole element.
    const auto listing = containerListFromReply(std::string("[") + c.element + "]");
    ASSERT_TRUE(listing && listing->size() == 1) << c.element;
    const ListedContainer& element = listing->front();
    // A null pointer can't be compared as a string, so "none" is checked against nullopt. For
    // names this also keeps an empty name apart from no name.
    if (c.problem != nullptr) {
      EXPECT_EQ(containerProblem(element), c.problem) << c.element;
    } else {
      EXPECT_EQ(containerProblem(element), std::nullopt) << c.element;
    }
    if (c.name != nullptr) {
      EXPECT_EQ(containerName(element), c.name) << c.element;
    } else {
      EXPECT_EQ(containerName(element), std::nullopt) << c.element;
    }
  }
  // No names at all and a full-length id: 64 characters are cut to 12.
  ListedContainer byId;
  byId.Id = id64;
  EXPECT_EQ(containerName(byId), std::string(12, 'f'));
}

// An engine whose "Status" never tells a health check (Podman's listing) has
// its failing checks told by its own listing filtered to them; one that
// tells them there is not asked.
TEST(MonitorListing, TheEnginesUnhealthyListingFillsInWhatStatusLeavesOut) {
  struct Case {
    const char* what;
    const char* reply;  // the pass's listing
    bool complete;
    bool wanted;                                  // the unhealthy listing is asked for
    // May hold names the pass didn't list, as the two listings are separate answers.
    std::vector<std::string> unhealthy;           // its names
    std::map<std::string, std::string> problems;  // after it; "" healthy
  };
  // In the first case "web" passes for healthy and becomes unhealthy, "old" is already down and
  // stays so, and "gone" isn't in the pass's listing and adds no entry.
  const std::vector<Case> cases = {
      {"no health in Status: the unhealthy ones are marked",
       R"j([{"Names":["/web"],"State":"running","Status":"Up 5 seconds"},)j"
       R"j({"Names":["/db"],"State":"running","Status":"Up 2 hours"},)j"
       R"j({"Names":["/old"],"State":"exited","Status":"Exited (0) 1 hour ago"}])j",
       true,
       true,
       {"web", "old", "gone"},
       {{"web", "unhealthy"}, {"db", ""}, {"old", "down"}}},
      {"a Status with health: not asked",
       R"j([{"Names":["/web"],"State":"running","Status":"Up 5 seconds"},)j"
       R"j({"Names":["/db"],"State":"running","Status":"Up 2 hours (healthy)"}])j",
       true,
       false,
       {"web"},
       {{"web", ""}, {"db", ""}}},
      {"a check still starting tells health too",
       R"j([{"Names":["/web"],"State":"running","Status":"Up 1 second (health: starting)"}])j",
       true,
       false,
       {},
       {{"web", ""}}},
      {"nothing passes for healthy: nothing to add",
       R"j([{"Names":["/web"],"State":"exited","Status":"Exited (1)"},)j"
       R"j({"Names":["/db"],"State":"paused","Status":"Up 2 hours (Paused)"}])j",
       true,
       false,
       {},
       {{"web", "down"}, {"db", "down"}}},
      {"an incomplete listing: not asked",
       R"j([{"Names":["/web"],"State":"running","Status":"Up 5 seconds"}])j",
       false,
       false,
       {},
       {{"web", ""}}},
      {"an empty listing: not asked", "[]", true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the listing, whose entries refer to records in it.
    MonitorState state;
    MonitorListing listing;
    const auto elements = containerListFromReply(c.reply);
    ASSERT_TRUE(elements);
    for (const ListedContainer& e : *elements) {
      // One element that tells its health settles it for the whole listing. In the second case
      // only "db" does, and that is enough not to ask about "web".
      listing.healthInStatus = listing.healthInStatus || statusTellsHealth(e);
      addListedContainer(state, listing, *containerName(e), containerProblem(e));
    }
    // Must be set before the question below: an incomplete listing is never followed by the second
    // one.
    listing.complete = c.complete;
    EXPECT_EQ(wantsUnhealthyListing(listing), c.wanted);
    if (c.wanted) markUnhealthy(listing, c.unhealthy);
    std::map<std::string, std::string> problems;
    for (const auto& [entry, problem] : listing.containers) {
      problems[entry->first] = problem.value_or("");
    }
    // Compares the whole map, so an entry too many fails as well as a wrong problem.
    EXPECT_EQ(problems, c.problems);
  }
}

TEST(MonitorAlert, AnUnreachableControlPlaneIsLogged) {
  EnvGuard env;
  env.set("CONTROL_PLANE_URL", "http://127.0.0.1:" + std::to_string(testing::closedPort()));
  LogCapture logs;
  // A refused connection must end as one log line, without stopping the caller.
  sendMonitorAlert("web", "down", "nao voltou apos 3 tentativas", false);
  ASSERT_EQ(logs.messages().size(), 1u);
  // rfind from position 0 is a prefix test. The port changes from run to run and the system's
  // error text follows it, so only the start is compared.
  EXPECT_EQ(logs.messages()[0].rfind("[Monitor] Falha ao escalar web: Post \"http://127.0.0.1:", 0),
            0u)
      << logs.messages()[0];
}

}  // namespace
}  // namespace tarvok
