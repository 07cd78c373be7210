// The monitor against an engine stand-in whose listing's "Status" never
// tells a health check, as Podman's does not: the engine's listing filtered
// to unhealthy containers tells the monitor instead. An engine that refuses
// that listing leaves the monitor as it was without it; one whose reply
// breaks off fails the pass like a failed listing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/monitor.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok {
namespace {

using testing::FakeEngine;

constexpr const char* kListing = "GET /containers/json?all=true&size=false";
constexpr const char* kUnhealthy =
    "GET /containers/json?filters=%7B%22health%22%3A%5B%22unhealthy%22%5D%7D";
constexpr const char* kRestart = "POST /containers/web/restart?t=10";
constexpr const char* kRefusedLine =
    "[Monitor] O engine recusou a listagem de containers unhealthy (filtro health); a saude vem "
    "so do Status da listagem";
constexpr const char* kFailedLine =
    "[Monitor] Falha ao listar containers (docker socket acessivel?)";

// "web" running, as Podman lists it, and as an engine that writes health
// into "Status" does.
const std::string kPlainListing =
    R"j([{"Id":"3b1f0c2d9e8a","Names":["/web"],"State":"running","Status":"Up 5 seconds"}])j";
const std::string kHealthyListing = R"j([{"Id":"3b1f0c2d9e8a","Names":["/web"],"State":"running",)j"
                                    R"j("Status":"Up 5 seconds (healthy)"}])j";
const FakeEngine::Reply kNone{200, "[]"};
const FakeEngine::Reply kWeb{200, kPlainListing};
// What Podman answers for a filter it does not know.
const FakeEngine::Reply kNoSuchFilter{
    500, R"j({"cause":"health is an invalid filter","message":"health is an invalid filter",)j"
         R"j("response":500})j"};

using Record = std::tuple<bool, int64_t, bool>;  // seen healthy, tries, alerted

TEST(MonitorUnhealthyListing, WhatTheEnginesOwnListingAddsPassByPass) {
  FakeEngine::Reply brokenOff;
  brokenOff.hangUp = true;
  struct Case {
    const char* what;
    std::string listing;
    // The unhealthy listing's reply in each pass; the pass count.
    std::vector<FakeEngine::Reply> unhealthy;
    std::vector<std::string> logs;
    std::vector<std::string> calls;
    Record web;
  };
  const std::vector<Case> cases = {
      {"a check that fails: restarted once, counted on",
       kPlainListing,
       {kNone, kWeb, kWeb},
       {"[Monitor] problema em web: unhealthy (tentativa 1)", "[Monitor] restart disparado em web",
        "[Monitor] problema em web: unhealthy (tentativa 2)"},
       {kListing, kUnhealthy, kListing, kUnhealthy, kRestart, kListing, kUnhealthy},
       {true, 2, false}},
      {"a refusal is said once, until the engine lists again",
       kPlainListing,
       {kNoSuchFilter, {200, "null"}, kNone, kNoSuchFilter},
       {kRefusedLine, kRefusedLine},
       {kListing, kUnhealthy, kListing, kUnhealthy, kListing, kUnhealthy, kListing, kUnhealthy},
       {true, 0, false}},
      {"a reply that breaks off fails the pass: the count is not reset",
       kPlainListing,
       {kNone, kWeb, brokenOff, kWeb},
       {"[Monitor] problema em web: unhealthy (tentativa 1)", "[Monitor] restart disparado em web",
        kFailedLine, "[Monitor] problema em web: unhealthy (tentativa 2)"},
       {kListing, kUnhealthy, kListing, kUnhealthy, kRestart, kListing, kUnhealthy, kListing,
        kUnhealthy},
       {true, 2, false}},
      {"health told in Status: never asked",
       kHealthyListing,
       {kWeb, kWeb},
       {},
       {kListing, kListing},
       {true, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine engine(FakeEngine::Script{
        {kListing, {{200, c.listing}}},
        {kUnhealthy, c.unhealthy},
        {kRestart, {{204, ""}}},
    });
    MonitorState state;
    testing::LogCapture logs;
    for (size_t pass = 0; pass < c.unhealthy.size(); ++pass) {
      runMonitorPass(engine.client(), state, 5);
    }
    EXPECT_EQ(logs.messages(), c.logs);
    EXPECT_EQ(engine.calls(), c.calls);
    ASSERT_TRUE(state.containers.contains("web"));
    const MonitorRecord& web = state.containers.at("web");
    EXPECT_EQ(Record(web.seenHealthy, web.tries, web.alerted), c.web);
  }
}

}  // namespace
}  // namespace tarvok
