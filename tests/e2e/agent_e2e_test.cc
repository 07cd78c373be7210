// Runs the built agent against a local control plane and checks what it
// sends on the wire.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_process.h"
#include "support/test_server.h"

extern char** environ;

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// ^{"key":value,...}$ with each value of its JSON type, in this order.
std::regex recordForm(const std::vector<std::pair<std::string, char>>& members) {
  const std::string text = R"("(?:[^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-f]{4})*")";
  const std::string number = R"(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:e[+-]\d+)?)";
  const std::string integer = R"(-?(?:0|[1-9]\d*))";
  std::string re = R"(\{)";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) re += ",";
    re += "\"" + members[i].first + "\":";
    switch (members[i].second) {
      case 's':
        re += text;
        break;
      case 'f':
        re += number;
        break;
      case 'i':
        re += integer;
        break;
      case 'a':
        re += R"(\[(?:)" + text + "(?:," + text + ")*)?\\]";
        break;
    }
  }
  return std::regex(re + R"(\})");
}

TEST(AgentBinary, FirstPostsAfterOnePeriodWithExactBodies) {
  struct Post {
    std::string path, body, contentType;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Post> posts;
  testing::TestServer server;
  server.server().Post(R"(/base/agent/(heartbeat|metrics))", [&](const httplib::Request& req,
                                                                 httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      posts.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                       std::chrono::steady_clock::now()});
    }
    cv.notify_all();
    res.status = 204;
  });
  server.server().Get(
      "/ip", [](const auto&, auto& res) { res.set_content("198.51.100.4", "text/plain"); });
  // The three geolocation services; the first answers, so the others must
  // never be asked.
  struct GeoRequest {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<GeoRequest> geoRequests;
  server.server().Get("/geo/[123]", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      geoRequests.push_back({req.path, std::chrono::steady_clock::now()});
    }
    res.set_content(R"({"ip":"198.51.100.4","success":true,"country":"Switzerland",)"
                    R"("country_code":"ch","region":"Zürich","city":"Winterthur",)"
                    R"("latitude":47.4988,"longitude":8.7237})",
                    "application/json");
  });
  server.start();

  const std::string base =
      "http://agent:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/base";
  auto start = std::chrono::steady_clock::now();
  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY, {"CONTROL_PLANE_URL=" + base,
                            "AGENT_PUBLIC_IP_URL=" + server.baseURL() + "/ip", "AGENT_REGION=auto",
                            "AGENT_GEO_URLS=" + server.baseURL() + "/geo/1," + server.baseURL() +
                                "/geo/2," + server.baseURL() + "/geo/3"});

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 45s, [&] { return posts.size() >= 2; }))
        << "no posts; agent said:\n"
        << agent.output();
  }
  std::this_thread::sleep_for(1s);  // nothing else within the period
  ASSERT_TRUE(agent.alive());

  std::vector<Post> got;
  std::vector<GeoRequest> gotGeo;
  {
    std::lock_guard lock(mu);
    got = posts;
    gotGeo = geoRequests;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/base/agent/metrics");
  EXPECT_EQ(got[1].path, "/base/agent/heartbeat");
  EXPECT_GE(got[0].at - start, 29s);
  EXPECT_LT(got[0].at - start, 40s);
  for (const auto& p : got) EXPECT_EQ(p.contentType, "application/json");

  const auto metricsForm = recordForm({
      {"agent_id", 's'},          {"cpu_usage", 'f'},    {"ram_usage", 'f'},
      {"ram_total_gb", 'f'},      {"ram_free_gb", 'f'},  {"ram_used_gb", 'f'},
      {"swap_total_gb", 'f'},     {"swap_free_gb", 'f'}, {"disk_usage", 'f'},
      {"disk_total_gb", 'f'},     {"disk_free_gb", 'f'}, {"disk_used_gb", 'f'},
      {"load_1m", 'f'},           {"load_5m", 'f'},      {"load_15m", 'f'},
      {"network_rx", 'i'},        {"network_tx", 'i'},   {"active_tcp_conns", 'i'},
      {"running_processes", 'i'}, {"uptime", 'f'},       {"kernel_version", 's'},
      {"docker_active", 'i'},     {"timestamp", 's'},
  });
  EXPECT_TRUE(std::regex_match(got[0].body, metricsForm)) << got[0].body;
  const auto heartbeatForm = recordForm({
      {"agent_id", 's'},  {"hostname", 's'},     {"public_ip", 's'},    {"os_name", 's'},
      {"cpu_cores", 'i'}, {"cpu_model", 's'},    {"total_ram_gb", 'f'}, {"total_disk_gb", 'f'},
      {"status", 's'},    {"region", 's'},       {"city", 's'},         {"state", 's'},
      {"country", 's'},   {"country_code", 's'}, {"latitude", 'f'},     {"longitude", 'f'},
      {"version", 's'},   {"timezone", 's'},     {"capabilities", 'a'},
  });
  EXPECT_TRUE(std::regex_match(got[1].body, heartbeatForm)) << got[1].body;

  utsname u{};
  ::uname(&u);
  const std::string host = u.nodename;
  EXPECT_NE(got[1].body.find("{\"agent_id\":\"" + host + "\",\"hostname\":\"" + host +
                             "\",\"public_ip\":\"198.51.100.4\","),
            std::string::npos)
      << got[1].body;
  EXPECT_NE(got[1].body.find(R"("status":"ONLINE",)"), std::string::npos);
  // The location is looked up once, inside the first heartbeat, and sent
  // as the service gave it (the code not upper-cased, the text as UTF-8).
  EXPECT_NE(got[1].body.find(R"("status":"ONLINE","region":"EU","city":"Winterthur",)"
                             R"("state":"Zürich","country":"Switzerland","country_code":"ch",)"
                             R"("latitude":47.4988,"longitude":8.7237,)"),
            std::string::npos)
      << got[1].body;
  ASSERT_EQ(gotGeo.size(), 1u);
  EXPECT_EQ(gotGeo[0].path, "/geo/1");
  EXPECT_GE(gotGeo[0].at, got[0].at) << "looked up before the first heartbeat";
  EXPECT_LE(gotGeo[0].at, got[1].at);
  EXPECT_NE(got[1].body.find(R"("version":"1.2.0",)"), std::string::npos);

  // The banner, exact, with the password of the base URL hidden.
  const std::string out = agent.output();
  const std::regex banner(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                          R"(\[Agent\] Tarvok Node Agent started\. Hostname: )" +
                          host + R"(\. Outbound to: http://agent:xxxxx@127\.0\.0\.1:)" +
                          std::to_string(server.port()) + R"(/base\. Interval: 30s\n)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, banner)) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

  // One period later: the second heartbeat carries the same location, and
  // no service is asked again.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 45s, [&] { return posts.size() >= 4; })) << agent.output();
    EXPECT_EQ(posts[3].path, "/base/agent/heartbeat");
    EXPECT_NE(posts[3].body.find(R"("region":"EU","city":"Winterthur","state":"Zürich",)"),
              std::string::npos)
        << posts[3].body;
    EXPECT_EQ(geoRequests.size(), 1u);
  }
}

// With standard error a pipe whose reader has gone, every log line fails to
// write; the agent must carry on without it, not die of SIGPIPE.
TEST(AgentBinary, SurvivesAStandardErrorNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The test's own disposition must not hide the fault: the agent starts
  // with SIGPIPE at its default whatever this process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // Nothing listens on port 1; the region is given, so nothing is looked up.
  std::vector<std::string> envStrings = {"CONTROL_PLANE_URL=http://127.0.0.1:1", "AGENT_REGION=SA",
                                         "AGENT_MONITOR=0"};
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "CONTROL_PLANE_URL" && name != "AGENT_REGION" && name != "AGENT_MONITOR") {
      envStrings.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = TARVOK_AGENT_BINARY;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  // The start line is written at once; a second is ample for it to fail.
  std::this_thread::sleep_for(1s);
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return;
  }
  ASSERT_EQ(ended, pid);
  ADD_FAILURE() << "the agent ended: "
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
}  // namespace tarvok
