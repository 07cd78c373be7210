// devplane's memory of a session: network rates from the byte counters, the
// bounds, commands kept for a host and matched with their responses, their
// place in the queue, the fleet summary, what it reads out of a command's
// output (log frames, engine errors), and the heartbeat status it is told to
// answer with.

#include "plane_state.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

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

// An engine log frame: stream byte, three zeros, big-endian length.
std::string frame(char stream, std::string_view payload, size_t length = std::string::npos) {
  if (length == std::string::npos) length = payload.size();
  std::string f = {stream, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
  return f.append(payload);
}

// The output as devplane receives it: through the agent's JSON text, where
// a byte that is not valid UTF-8 turns into U+FFFD.
std::string throughAgentJson(const std::string& output) {
  std::string text;
  tarvok::appendJsonString(text, output);
  return json::parse(text).get<std::string>();
}

json pieces(std::initializer_list<std::pair<const char*, std::string>> list) {
  json out = json::array();
  for (const auto& [stream, text] : list) out.push_back({{"stream", stream}, {"text", text}});
  return out;
}

TEST(LogFrames, StreamsToldApartAfterTheAgentsJson) {
  const std::string lines200(200, 'x');  // length byte 0xc8: not UTF-8 alone
  const struct {
    const char* name;
    std::string output;
    json want;
  } cases[] = {
      {"streams in turn, neighbours joined",
       frame(1, "out 1\n") + frame(1, "out 2\n") + frame(2, "err <b>\n") + frame(1, "out 3\n"),
       pieces({{"stdout", "out 1\nout 2\n"}, {"stderr", "err <b>\n"}, {"stdout", "out 3\n"}})},
      {"a length byte lost to U+FFFD", frame(1, lines200) + frame(2, "e\n"),
       pieces({{"stdout", lines200}, {"stderr", "e\n"}})},
      {"a length byte lost in the last frame", frame(2, "e\n") + frame(1, lines200),
       pieces({{"stderr", "e\n"}, {"stdout", lines200}})},
      {"a payload that grew by U+FFFD",
       frame(1,
             "a\xff"
             "b") +
           frame(2, "e"),
       pieces({{"stdout",
                "a\xEF\xBF\xBD"
                "b"},
               {"stderr", "e"}})},
      {"a frame cut short", frame(2, "note\n") + frame(1, "abc", 10),
       pieces({{"stderr", "note\n"}, {"stdout", "abc"}})},
      {"a header cut short", frame(1, "a\n") + std::string("\x02\0\0\0\0", 5),
       pieces({{"stdout", "a\n"}})},
      {"a length pointing elsewhere than a header", frame(1, "abc", 1) + frame(2, "e"),
       pieces({{"stdout", "abc"}, {"stderr", "e"}})},
      {"a terminal's unframed log", "plain line\n", nullptr},
      {"no output", "", nullptr},
      {"an engine error", "{\"message\":\"No such container: x\"}\n", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logFrames(throughAgentJson(c.output)), c.want) << c.name;
  }
}

TEST(EngineError, OutputOrItsDetails) {
  const struct {
    std::string output;
    std::string want;
  } cases[] = {
      {"{\"message\":\"No such container: web\"}\n", "No such container: web"},
      {"Limites atualizados: web. Detalhes: {\"message\":\"Cannot update\"}\n", "Cannot update"},
      {"Limites atualizados: web. Detalhes: {\"Warnings\":null}\n", ""},
      {"{\"message\":\"x\",\"Id\":\"1\"}", ""},  // not the engine's error form
      {"{\"message\":3}", ""},
      {"", ""},
      {"plain text", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engineErrorOf(c.output), c.want) << c.output;
}

TEST(HeartbeatStatus, AStatusFrom100To599AndNothingElse) {
  const struct {
    std::string body;
    std::optional<int> want;
  } cases[] = {
      {"204", 204}, {" 503\n", 503}, {"100", 100}, {"599", 599},
      {"200", 200}, {"099", {}},     {"600", {}},  {"99", {}},
      {"2040", {}}, {"", {}},        {"\n", {}},   {"20 4", {}},
      {"+20", {}},  {"-204", {}},    {"204x", {}}, {"{\"s\":204}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeatStatusOf(c.body), c.want) << c.body;
}

TEST(PlaneState, AnsweredCommandsCarryTheirLogAndEngineError) {
  PlaneState s;
  const char* error = "{\"message\":\"No such container: db\"}\n";
  s.queueCommand({{"action", "logs"}, {"command_id", "l"}}, 1);
  s.queueCommand({{"action", "restart"}, {"command_id", "r"}}, 1);
  s.queueCommand({{"action", "caddy_api_request"}, {"command_id", "c"}}, 1);
  s.addResponse({{"command_id", "l"}, {"success", true}, {"output", frame(2, "e\n")}}, 2);
  s.addResponse({{"command_id", "r"}, {"success", true}, {"output", error}}, 2);
  s.addResponse({{"command_id", "c"}, {"success", true}, {"output", error}}, 2);
  json cmds = s.commands();
  EXPECT_EQ(cmds[2]["log"], pieces({{"stderr", "e\n"}}));
  EXPECT_EQ(cmds[2]["engine_error"], "");
  EXPECT_EQ(cmds[1]["log"], nullptr);
  EXPECT_EQ(cmds[1]["engine_error"], "No such container: db");
  EXPECT_EQ(cmds[0]["engine_error"], "");  // the web server's reply, not the engine's
}

TEST(PlaneState, QueuePositionCountsTheCommandsAheadForTheSameHeartbeat) {
  PlaneState s;
  s.queueCommand({{"action", "a1"}, {"host", "a"}}, 1);  // dev-1
  s.queueCommand({{"action", "any1"}}, 1);               // dev-2
  s.queueCommand({{"action", "b1"}, {"host", "b"}}, 1);  // dev-3
  s.queueCommand({{"action", "a2"}, {"host", "a"}}, 1);  // dev-4
  s.queueCommand({{"action", "any2"}}, 1);               // dev-5
  auto positions = [&] {
    std::map<std::string, json> out;
    for (const json& c : s.commands())
      out[c["command_id"].get<std::string>()] = c["queue_position"];
    return out;
  };
  EXPECT_EQ(positions(),
            (std::map<std::string, json>{
                {"dev-1", 1}, {"dev-2", 2}, {"dev-3", 2}, {"dev-4", 3}, {"dev-5", 5}}));
  // Host b's heartbeat takes dev-2: those behind it move up; the one
  // handed out has no place any more.
  ASSERT_EQ((*s.takeCommand("b", "b", 2))["command_id"], "dev-2");
  EXPECT_EQ(positions(),
            (std::map<std::string, json>{
                {"dev-1", 1}, {"dev-2", nullptr}, {"dev-3", 1}, {"dev-4", 2}, {"dev-5", 4}}));
}

TEST(PlaneState, FleetSummaryCountsOnlineStaleAndVersions) {
  Limits limits;
  limits.staleAfter = 90;
  PlaneState s(limits);
  s.addHeartbeat({{"agent_id", "a"}, {"version", "1.2.0"}}, 100);
  s.addHeartbeat({{"agent_id", "b"}, {"version", "1.2.0"}}, 10);  // 90 s: still online
  s.addHeartbeat({{"agent_id", "c"}, {"version", "1.1.0"}}, 9);   // 91 s: stale
  s.addHeartbeat({{"agent_id", "d"}}, 100);
  EXPECT_EQ(s.state(100)["summary"], json({{"hosts", 4},
                                           {"online", 3},
                                           {"stale", 1},
                                           {"versions", {{"", 1}, {"1.1.0", 1}, {"1.2.0", 2}}}}));
}

TEST(PlaneState, LatestMetricsBodyForTheHostPage) {
  PlaneState s;
  EXPECT_EQ(s.metrics("a")["latest"], nullptr);
  s.addMetrics(sample("a", 1, 1), 100);
  json last = sample("a", 2, 2);
  last["swap_total_gb"] = 2;
  last["uptime"] = 3600;
  s.addMetrics(last, 130);
  EXPECT_EQ(s.metrics("a")["latest"], last);
}

}  // namespace
}  // namespace devplane
