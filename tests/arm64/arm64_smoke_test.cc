// The arm64 build under user-mode emulation against devplane, beside the
// x86-64 build of the native tree on the same host and the same peers: the
// arm64 agent's heartbeat and metrics sample reach devplane, and their bytes
// follow the same rules as the x86-64 agent's (the same members in the same
// order, each value of the same kind, the same text wherever both read the
// same thing). This test itself is an arm64 binary run under the emulator;
// devplane and the x86-64 agent run natively.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_process.h"
#include "support/raw_servers.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of one flat JSON object as written: each key with the text of
// its value (a string, a number, a literal or an array). Nothing when the
// text is not such an object.
std::optional<Members> membersOf(std::string_view text) {
  // The end of the string starting at `at` (one past its closing quote).
  const auto stringEnd = [&](size_t at) -> std::optional<size_t> {
    for (size_t j = at + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return std::nullopt;
  };
  if (text.empty() || text[0] != '{' || text.back() != '}') return std::nullopt;
  Members out;
  if (text.size() == 2) return out;
  for (size_t i = 1; i < text.size();) {
    if (text[i] != '"') return std::nullopt;
    const auto keyEnd = stringEnd(i);
    if (!keyEnd || *keyEnd >= text.size() || text[*keyEnd] != ':') return std::nullopt;
    std::string key(text.substr(i + 1, *keyEnd - i - 2));
    size_t j = *keyEnd + 1;
    int depth = 0;
    while (j < text.size()) {
      const char c = text[j];
      if (c == '"') {
        const auto end = stringEnd(j);
        if (!end) return std::nullopt;
        j = *end;
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (depth == 0 && (c == ',' || (c == '}' && j == text.size() - 1))) break;
      ++j;
    }
    if (j >= text.size()) return std::nullopt;
    out.emplace_back(std::move(key), std::string(text.substr(*keyEnd + 1, j - *keyEnd - 1)));
    i = j + 1;
  }
  return out;
}

// What kind of JSON value a member's text is: "string", "number", "array of
// strings", "literal", or "malformed".
std::string kindOf(const std::string& value) {
  static const std::regex string(R"("(?:[^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-f]{4})*")");
  static const std::regex number(R"(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:e[+-]\d+)?)");
  static const std::regex strings(R"(\[(?:"(?:[^"\\]|\\.)*"(?:,"(?:[^"\\]|\\.)*")*)?\])");
  if (std::regex_match(value, string)) return "string";
  if (std::regex_match(value, number)) return "number";
  if (std::regex_match(value, strings) && json::accept(value)) return "array of strings";
  if (value == "true" || value == "false" || value == "null") return "literal";
  return "malformed";
}

struct Post {
  std::string arch, kind, body;
};

// Waits up to `limit` for `done`, checking every 200 ms.
template <typename F>
bool waitFor(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

TEST(Arm64Agent, HeartbeatAndMetricsReachDevplaneInTheFormOfTheX86Agent) {
  for (const char* native : {TARVOK_NATIVE_DEVPLANE, TARVOK_NATIVE_AGENT}) {
    ASSERT_TRUE(std::filesystem::exists(native))
        << native << " is missing: this test runs the native tree's devplane and agent; build "
        << "them first (cmake --preset default && cmake --build --preset default)";
  }

  AgentProcess plane(TARVOK_NATIVE_DEVPLANE, {}, {"--port", "0"});
  std::smatch m;
  std::string planeOut;
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
  ASSERT_TRUE(waitFor(10s, [&] {
    planeOut = plane.output();
    return std::regex_search(planeOut, m, listening);
  })) << planeOut;
  httplib::Client api("127.0.0.1", std::stoi(m[1]));

  // Between the agents and devplane: every post is kept as sent. The arm64
  // agent's go on to devplane and get its answer; the x86-64 agent's are
  // answered here as devplane would, so that devplane knows the arm64 one
  // alone. The outside services answer both alike; the location has text
  // past ASCII and characters to escape.
  std::mutex mu;
  std::vector<Post> posts;
  std::vector<int> planeStatuses;  // devplane's answers to the arm64 posts
  testing::TestServer relay;
  relay.server().Post(
      R"(/(amd64|arm64)/agent/(heartbeat|metrics))",
      [&](const httplib::Request& req, httplib::Response& res) {
        const std::string arch = req.matches[1], kind = req.matches[2];
        if (arch == "arm64") {
          const auto answer = api.Post("/agent/" + kind, req.body, "application/json");
          res.status = answer ? answer->status : 502;
          if (answer) res.set_content(answer->body, "application/json");
          std::lock_guard lock(mu);
          planeStatuses.push_back(res.status);
        } else if (kind == "heartbeat") {
          res.set_content(R"({"status":"ok","update_available":false})", "application/json");
        } else {
          res.status = 200;
        }
        std::lock_guard lock(mu);
        posts.push_back({arch, kind, req.body});
      });
  relay.server().Get("/ip",
                     [](const auto&, auto& res) { res.set_content("198.51.100.9", "text/plain"); });
  relay.server().Get("/geo", [](const auto&, auto& res) {
    res.set_content(R"({"success":true,"country":"Brasil","country_code":"BR",)"
                    R"("region":"São Paulo","city":"Mogi das \"Cruzes\"\tCentro",)"
                    R"("latitude":-23.5228,"longitude":-46.1884})",
                    "application/json");
  });
  relay.start();

  // No engine and no admin API for either, so both see the same host.
  const std::string nothing = "127.0.0.1:" + std::to_string(testing::closedPort());
  const auto env = [&](const std::string& arch) {
    const std::string base = relay.baseURL();
    return std::vector<std::string>{
        "CONTROL_PLANE_URL=" + base + "/" + arch,
        "AGENT_PUBLIC_IP_URL=" + base + "/ip",
        "AGENT_REGION=auto",
        "AGENT_GEO_URLS=" + base + "/geo," + base + "/geo," + base + "/geo",
        "DOCKER_HOST=unix:///nonexistent/tarvok-test/docker.sock",
        "AGENT_CADDY_ADMIN=" + nothing};
  };
  AgentProcess arm64(TARVOK_EMULATOR, env("arm64"), {TARVOK_AGENT_BINARY});
  AgentProcess amd64(TARVOK_NATIVE_AGENT, env("amd64"));

  // The first posts come one period (30 s) after the start.
  const auto first = [&](const std::string& arch, const std::string& kind) -> std::string {
    std::lock_guard lock(mu);
    for (const Post& p : posts) {
      if (p.arch == arch && p.kind == kind) return p.body;
    }
    return "";
  };
  ASSERT_TRUE(waitFor(90s,
                      [&] {
                        for (const char* arch : {"arm64", "amd64"}) {
                          for (const char* kind : {"heartbeat", "metrics"}) {
                            if (first(arch, kind).empty()) return false;
                          }
                        }
                        return true;
                      }))
      << "arm64 agent:\n"
      << arm64.output() << "\nx86-64 agent:\n"
      << amd64.output();
  EXPECT_TRUE(arm64.alive()) << arm64.output();

  // What may differ between two builds on one host a moment apart: what
  // each reads of the processor, and the figures that move with time.
  const std::set<std::string> mayDiffer = {
      "cpu_model",         "cpu_usage",  "ram_usage",    "ram_free_gb",  "ram_used_gb",
      "swap_free_gb",      "disk_usage", "disk_free_gb", "disk_used_gb", "load_1m",
      "load_5m",           "load_15m",   "network_rx",   "network_tx",   "active_tcp_conns",
      "running_processes", "uptime",     "timestamp"};
  for (const char* kind : {"heartbeat", "metrics"}) {
    const std::string armBody = first("arm64", kind), x86Body = first("amd64", kind);
    SCOPED_TRACE(std::string(kind) + "\narm64:  " + armBody + "\nx86-64: " + x86Body);
    EXPECT_TRUE(json::accept(armBody));
    const auto arm = membersOf(armBody), x86 = membersOf(x86Body);
    ASSERT_TRUE(arm && x86);
    ASSERT_FALSE(x86->empty());
    std::vector<std::string> armKeys, x86Keys;
    for (const auto& [k, v] : *arm) armKeys.push_back(k);
    for (const auto& [k, v] : *x86) x86Keys.push_back(k);
    ASSERT_EQ(armKeys, x86Keys);
    for (size_t i = 0; i < arm->size(); ++i) {
      const auto& [key, value] = (*arm)[i];
      EXPECT_EQ(kindOf(value), kindOf((*x86)[i].second)) << key << ": " << value;
      EXPECT_NE(kindOf(value), "malformed") << key << ": " << value;
      if (!mayDiffer.contains(key)) {
        EXPECT_EQ(value, (*x86)[i].second) << key;
      }
    }
  }
  EXPECT_NE(first("arm64", "heartbeat")
                .find(R"("city":"Mogi das \"Cruzes\"\tCentro",)"
                      R"("state":"São Paulo","country":"Brasil",)"),
            std::string::npos);

  // devplane answered the arm64 agent and holds what it sent.
  {
    std::lock_guard lock(mu);
    ASSERT_GE(planeStatuses.size(), 2u);
    for (int status : planeStatuses) EXPECT_EQ(status, 200);
  }
  const auto state = api.Get("/dev/state");
  ASSERT_TRUE(state && state->status == 200);
  const json s = json::parse(state->body);
  ASSERT_EQ(s["hosts"].size(), 1u) << s.dump();
  EXPECT_EQ(s["hosts"][0]["heartbeat"], json::parse(first("arm64", "heartbeat")));
  const std::string host = s["hosts"][0]["id"];
  const auto metrics = api.Get(("/dev/metrics?host=" + host).c_str());
  ASSERT_TRUE(metrics && metrics->status == 200);
  const json latest = json::parse(metrics->body)["latest"];
  bool sent = false;
  {
    std::lock_guard lock(mu);
    for (const Post& p : posts) {
      sent = sent || (p.arch == "arm64" && p.kind == "metrics" && json::parse(p.body) == latest);
    }
  }
  EXPECT_TRUE(sent) << "devplane's latest sample is not one the arm64 agent sent: "
                    << latest.dump();
}

}  // namespace
}  // namespace tarvok
