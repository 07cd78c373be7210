// The monitor's decisions, pass by pass, without an engine.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/monitor.h"

namespace tarvok {
namespace {

// A record as the cases write it: seen healthy, tries, alerted.
using Record = std::tuple<bool, int64_t, bool>;
using Records = std::map<std::string, Record>;
using Listed = std::pair<std::string, std::optional<std::string>>;  // name, problem

// Shortens the expected log actions in the cases below.
MonitorAction line(std::string text) {
  return MonitorAction::logLine(std::move(text));
}
// These are pointers to the factory functions, and a call through a pointer cannot use default
// arguments, so each alert spells out all four. The last one is true for a recovery and false for
// an escalation.
constexpr auto restart = MonitorAction::restart;
constexpr auto alert = MonitorAction::alert;

MonitorState stateOf(const Records& records) {
  MonitorState state;
  for (const auto& [name, r] : records) {
    MonitorRecord& record = state.containers[name];
    // The tie must list the fields in the order of Record. Anything else in the state keeps its
    // default value.
    std::tie(record.seenHealthy, record.tries, record.alerted) = r;
  }
  return state;
}

// The inverse of stateOf. Comparing the whole map also catches a container that should have been
// swept or should not have been added.
Records recordsOf(const MonitorState& state) {
  Records out;
  for (const auto& [name, r] : state.containers) out[name] = {r.seenHealthy, r.tries, r.alerted};
  return out;
}

// Each case runs one pass from `before` and compares the exact order of actions and the records
// left. A watched container is restarted at its first failure and alerted when tries reach
// maxTries: with {true, 2, false} and a limit of 3, tries become 3, the alert goes out and alerted
// is set, so the next failure just logs.
TEST(MonitorDecisions, OnePassFromStateAndListing) {
  const std::string failed = "[Monitor] Falha ao listar containers (docker socket acessivel?)";
  struct Case {
    const char* what;
    Records before;
    std::vector<Listed> listing;
    // False stands for a listing that failed; whatever it did name must then be ignored.
    bool complete;
    int64_t maxTries;
    std::vector<MonitorAction> actions;
    Records after;
  };
  const std::vector<Case> cases = {
      {"healthy: watched from now on",
       {},
       {{"web", std::nullopt}},
       true,
       3,
       {},
       {{"web", {true, 0, false}}}},
      {"never healthy: counted, never acted on",
       {{"job", {false, 4, false}}},
       {{"job", "down"}, {"new", "restart_loop"}},
       true,
       1,
       {},
       {{"job", {false, 5, false}}, {"new", {false, 1, false}}}},
      {"first failure of a watched container restarts it",
       {{"web", {true, 0, false}}},
       {{"web", "unhealthy"}},
       true,
       3,
       {line("[Monitor] problema em web: unhealthy (tentativa 1)"), restart("web"),
        line("[Monitor] restart disparado em web")},
       {{"web", {true, 1, false}}}},
      {"a later failure only logs",
       {{"web", {true, 1, false}}},
       {{"web", "down"}},
       true,
       3,
       {line("[Monitor] problema em web: down (tentativa 2)")},
       {{"web", {true, 2, false}}}},
      {"escalated at max tries",
       {{"web", {true, 2, false}}},
       {{"web", "restart_loop"}},
       true,
       3,
       {line("[Monitor] problema em web: restart_loop (tentativa 3)"),
        alert("web", "restart_loop", "nao voltou apos 3 tentativas", false)},
       {{"web", {true, 3, true}}}},
      {"escalated once only",
       {{"web", {true, 3, true}}},
       {{"web", "down"}},
       true,
       3,
       {line("[Monitor] problema em web: down (tentativa 4)")},
       {{"web", {true, 4, true}}}},
      {"one try: restart and escalation in the same pass",
       {{"web", {true, 0, false}}},
       {{"web", "down"}},
       true,
       1,
       {line("[Monitor] problema em web: down (tentativa 1)"), restart("web"),
        line("[Monitor] restart disparado em web"),
        alert("web", "down", "nao voltou apos 1 tentativas", false)},
       {{"web", {true, 1, true}}}},
      {"recovery after an escalation is reported",
       {{"web", {true, 5, true}}, {"db", {true, 2, false}}},
       {{"db", std::nullopt}, {"web", std::nullopt}},
       true,
       3,
       {line("[Monitor] web recuperou sozinho"),
        alert("web", "down", "recuperado automaticamente", true)},
       {{"web", {true, 0, false}}, {"db", {true, 0, false}}}},
      {"containers missing from the listing are swept, watched or not",
       {{"gone", {true, 2, true}}, {"brief", {false, 1, false}}, {"web", {true, 0, false}}},
       {{"web", std::nullopt}},
       true,
       3,
       {},
       {{"web", {true, 0, false}}}},
      {"an empty listing sweeps everything", {{"web", {true, 0, false}}}, {}, true, 3, {}, {}},
      {"a failed listing changes nothing and forgets nothing",
       {{"web", {true, 2, true}}, {"job", {false, 3, false}}, {"db", {true, 0, false}}},
       {{"web", std::nullopt}, {"new", "down"}, {"job", "down"}},
       false,
       3,
       {line(failed)},
       {{"web", {true, 2, true}}, {"job", {false, 3, false}}, {"db", {true, 0, false}}}},
      {"each listed container in listing order",
       {{"b", {true, 0, false}}, {"a", {true, 0, false}}},
       {{"b", "down"}, {"a", "down"}},
       true,
       3,
       {line("[Monitor] problema em b: down (tentativa 1)"), restart("b"),
        line("[Monitor] restart disparado em b"),
        line("[Monitor] problema em a: down (tentativa 1)"), restart("a"),
        line("[Monitor] restart disparado em a")},
       {{"a", {true, 1, false}}, {"b", {true, 1, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorState state = stateOf(c.before);
    MonitorListing listing;
    for (const auto& [name, problem] : c.listing) {
      // Adding takes the state too, but must not by itself leave a trace: in the failed listing
      // case "new" gets no record and the tries of "job" stay at 3.
      addListedContainer(state, listing, name, problem);
    }
    listing.complete = c.complete;
    // This call updates the state in place and empties the listing, so the two checks after it
    // depend on it having run.
    EXPECT_EQ(decideMonitorPass(state, listing, c.maxTries), c.actions);
    EXPECT_EQ(recordsOf(state), c.after);
    EXPECT_TRUE(listing.containers.empty()) << "nothing of the listing is kept";
  }
}

// Carries one state through six passes with a limit of 2, so each expectation depends on the
// passes before it, and the calls cannot be reordered.
TEST(MonitorDecisions, AWatchedContainerFromFailureToRecoveryOverPasses) {
  MonitorState state;
  // The state is captured by reference and lives on between passes, while the listing is built
  // anew each time.
  const auto pass = [&state](std::optional<std::string> problem) {
    MonitorListing listing;
    addListedContainer(state, listing, "web", std::move(problem));
    listing.complete = true;
    return decideMonitorPass(state, listing, 2);
  };
  // This healthy pass makes "web" watched; without it the failures below would be counted but not
  // acted on.
  EXPECT_EQ(pass(std::nullopt), std::vector<MonitorAction>{});
  EXPECT_EQ(pass("down").size(), 3u);  // logged, restarted, logged
  // Tries reach the limit of 2, so the alert follows the log line, with no second restart.
  EXPECT_EQ(pass("down"), (std::vector<MonitorAction>{
                              line("[Monitor] problema em web: down (tentativa 2)"),
                              alert("web", "down", "nao voltou apos 2 tentativas", false)}));
  EXPECT_EQ(pass("down"),
            std::vector<MonitorAction>{line("[Monitor] problema em web: down (tentativa 3)")});
  // The recovery alert is sent because the container had been escalated; a recovery before that
  // point resets the tries silently, as "db" shows in the table above.
  EXPECT_EQ(pass(std::nullopt),
            (std::vector<MonitorAction>{line("[Monitor] web recuperou sozinho"),
                                        alert("web", "down", "recuperado automaticamente", true)}));
  // The recovery cleared the alerted mark, so staying healthy is not reported again.
  EXPECT_EQ(pass(std::nullopt), std::vector<MonitorAction>{});
  // Passes without actions count as well: the first and last of the six returned none.
  EXPECT_EQ(state.passes, 6u);
}

// What the status command shows of the state: only watched containers
// count, an escalated one is not also failing, and the names shown are the
// first few escalated ones in name order.
TEST(MonitorDecisions, StatusCountsWatchedFailingAndEscalated) {
  Records records = {
      {"up", {true, 0, false}},
      {"flaky", {true, 1, false}},
      {"never-up", {false, 5, false}},  // counted by the monitor, not watched
  };
  // Creates down-21 down to down-10. Starting at 10 gives all suffixes two digits, so name order
  // equals number order; "down-9" would sort after "down-10".
  for (int i = 11; i >= 0; --i) records["down-" + std::to_string(10 + i)] = {true, 4, true};
  const MonitorStatus s = monitorStatus(stateOf(records));
  EXPECT_TRUE(s.enabled);
  // The 12 escalated ones plus "up" and "flaky"; "never-up" was not seen healthy and is left out,
  // also from failing.
  EXPECT_EQ(s.watched, 14);
  EXPECT_EQ(s.failing, 1);
  EXPECT_EQ(s.escalated, 12);
  // The name list is capped while the count above stays at 12, so down-20 and down-21 are missing
  // from it. The size is asserted first because front and back need a list that is not empty.
  ASSERT_EQ(s.escalatedNames.size(), kStatusEscalatedNames);
  EXPECT_EQ(s.escalatedNames.front(), "down-10");
  EXPECT_EQ(s.escalatedNames.back(), "down-19");
}

}  // namespace
}  // namespace tarvok
