// devplane's memory of a session: network rates from the byte counters, the
// bounds, and commands kept for a host and matched with their responses.

#include "plane_state.h"

#include <gtest/gtest.h>

namespace devplane {
namespace {

json sample(const char* host, double rx, double tx) {
  return {{"agent_id", host}, {"cpu_usage", 12.5}, {"network_rx", rx}, {"network_tx", tx}};
}

TEST(PlaneState, NetworkRatesFromCountersWithoutResets) {
  PlaneState s;
  s.addMetrics(sample("a", 1000, 500), 100);
  s.addMetrics(sample("a", 4000, 500), 130);  // +3000 B in 30 s
  s.addMetrics(sample("a", 100, 800), 160);   // rx counter reset
  s.addMetrics(sample("a", 700, 1100), 190);
  s.addMetrics(sample("b", 9, 9), 190);       // another host's counters
  s.addMetrics(sample("a", 700, 1100), 190);  // same time: no rate
  json m = s.metrics("a");
  EXPECT_EQ(m["t"], json({100, 130, 160, 190, 190}));
  EXPECT_EQ(m["rx_rate"], json({nullptr, 100.0, nullptr, 20.0, nullptr}));
  EXPECT_EQ(m["tx_rate"], json({nullptr, 0.0, 10.0, 10.0, nullptr}));
  EXPECT_EQ(m["cpu"][0], 12.5);
  EXPECT_EQ(s.metrics("nobody")["t"], json::array());
}

// A host shows how its latest heartbeat proved itself, not an earlier one.
TEST(PlaneState, HostIdentityIsThatOfItsLastHeartbeat) {
  PlaneState s;
  const json hb = {{"agent_id", "a"}};
  s.addHeartbeat(hb, 100, Identity{.token = true, .certificate = "/CN=a"});
  s.addHeartbeat({{"agent_id", "b"}}, 100);
  json hosts = s.state(100)["hosts"];
  EXPECT_EQ(hosts[0]["token"], true);
  EXPECT_EQ(hosts[0]["certificate"], "/CN=a");
  EXPECT_EQ(hosts[1]["token"], false);
  EXPECT_EQ(hosts[1]["certificate"], "");
  s.addHeartbeat(hb, 130);
  hosts = s.state(130)["hosts"];
  EXPECT_EQ(hosts[0]["token"], false);
  EXPECT_EQ(hosts[0]["certificate"], "");
}

TEST(PlaneState, HistoryAlertsAndCommandsAreBounded) {
  Limits limits;
  limits.samplesPerHost = 3;
  limits.alerts = 2;
  limits.commands = 2;
  PlaneState s(limits);
  for (int i = 0; i < 5; ++i) {
    s.addMetrics(sample("a", i, i), i);
    s.addAlert({{"container", std::to_string(i)}}, i);
    s.queueCommand({{"action", "logs"}}, i);
  }
  EXPECT_EQ(s.metrics("a")["t"], json({2, 3, 4}));
  json st = s.state(10);
  ASSERT_EQ(st["alerts"].size(), 2u);
  EXPECT_EQ(st["alerts"][0]["container"], "4");  // newest first
  ASSERT_EQ(st["commands"].size(), 2u);
  EXPECT_EQ(st["commands"][0]["command_id"], "dev-5");
  // The queue itself is not cut: all five still go out.
  for (int i = 1; i <= 5; ++i) {
    auto cmd = s.takeCommand("a", "a", 11);
    ASSERT_TRUE(cmd);
    EXPECT_EQ((*cmd)["command_id"], "dev-" + std::to_string(i));
  }
}

TEST(PlaneState, CommandsForAHostAndTheirResponses) {
  PlaneState s;
  EXPECT_EQ(s.queueCommand({{"action", "restart"}, {"target", "db"}, {"host", "b"}}, 1), "dev-1");
  EXPECT_EQ(s.queueCommand({{"action", "logs"}, {"command_id", "mine"}}, 2), "mine");

  // Host a skips the command kept for b; b finds it by host name, and the
  // agent never sees the "host" member.
  auto first = s.takeCommand("a", "a", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json({{"action", "logs"}, {"command_id", "mine"}}));
  EXPECT_FALSE(s.takeCommand("a", "a", 4));
  auto forB = s.takeCommand("id-b", "b", 5);
  ASSERT_TRUE(forB);
  EXPECT_EQ(*forB, json({{"action", "restart"}, {"command_id", "dev-1"}, {"target", "db"}}));

  s.addResponse({{"command_id", "mine"}, {"success", false}, {"output", ""}, {"error", "no"}}, 6);
  s.addResponse({{"command_id", "stray"}, {"success", true}, {"output", "x"}}, 7);
  json cmds = s.state(8)["commands"];
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0]["command_id"], "stray");
  EXPECT_EQ(cmds[0]["status"], "answered");
  EXPECT_EQ(cmds[1]["command_id"], "mine");
  EXPECT_EQ(cmds[1]["status"], "answered");
  EXPECT_EQ(cmds[1]["delivered_to"], "a");
  EXPECT_EQ(cmds[1]["response"], json({{"success", false}, {"output", ""}, {"error", "no"}}));
  EXPECT_EQ(cmds[2]["command_id"], "dev-1");
  EXPECT_EQ(cmds[2]["status"], "delivered");
  EXPECT_EQ(cmds[2]["delivered_to"], "id-b");
  EXPECT_EQ(cmds[2]["host"], "b");
}

}  // namespace
}  // namespace devplane
