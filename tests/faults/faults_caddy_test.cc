// A web server whose admin API (localhost:2019) takes connections and never
// answers, met by a whole heartbeat cycle: the capability probe gives up at
// its 1-second limit, a relayed request at 5 seconds, and the command's
// response is still posted. The port is fixed, so the test fails, rather
// than skips, when something else holds it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "faults/fault_peers.h"
#include "main/agent_loop.h"
#include "support/host_tree.h"

namespace tarvok::faults {
namespace {

using namespace std::chrono_literals;

// Listens on 127.0.0.1:2019 and never accepts: the kernel completes the
// connections and nothing ever answers them.
class StalledAdminAPI {
 public:
  StalledAdminAPI() {
    // The client tries [::1] too: something answering there would not stall.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe >= 0) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(2019);
      const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
      if (answered) {
        problem_ = "something listens on [::1]:2019";
        return;
      }
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(2019);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      problem_ = std::string("cannot listen on 127.0.0.1:2019: ") + std::strerror(errno);
    }
  }
  ~StalledAdminAPI() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledAdminAPI(const StalledAdminAPI&) = delete;
  StalledAdminAPI& operator=(const StalledAdminAPI&) = delete;

  // Empty when listening.
  const std::string& problem() const { return problem_; }

 private:
  int fd_ = -1;
  std::string problem_;
};

TEST(CaddyFaults, AStalledAdminAPICostsItsLimitsAndTheResponseIsPosted) {
  StalledAdminAPI admin;
  ASSERT_EQ(admin.problem(), "");
  ScriptedControlPlane plane([](const auto& req, int, httplib::Response& res) {
    if (req.path == "/agent/heartbeat") {
      res.set_content(R"({"command_id":"c5","action":"caddy_api_request",)"
                      R"("args":{"method":"GET","path":"/config/"}})",
                      "application/json");
    }
  });
  // A host without the web server's binary: only the admin API could show it.
  testing::TempTree emptyHost;
  HttpClient client(10s);
  HeartbeatProbes probes{HostFiles(emptyHost.path())};

  const auto start = Clock::now();
  runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");

  const auto heartbeats = plane.posts("/agent/heartbeat");
  const auto responses = plane.posts("/agent/command/response");
  ASSERT_EQ(heartbeats.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);

  const double probed = secondsBetween(start, heartbeats[0].at);
  EXPECT_GE(probed, 0.9);
  EXPECT_LT(probed, 4.0);
  EXPECT_NE(heartbeats[0].body.find(R"("capabilities":[)"), std::string::npos);
  EXPECT_EQ(heartbeats[0].body.find(R"("Caddy")"), std::string::npos) << heartbeats[0].body;

  const double relayed = secondsBetween(heartbeats[0].at, responses[0].at);
  EXPECT_GE(relayed, 4.5);
  EXPECT_LT(relayed, 9.0);
  const std::string& body = responses[0].body;
  EXPECT_EQ(
      body.rfind(R"({"command_id":"c5","success":false,"output":"",)"
                 R"("error":"Erro ao chamar API do Caddy: Get \"http://localhost:2019/config/\": )",
                 0),
      0u)
      << body;
  EXPECT_NE(body.find("timed out"), std::string::npos) << body;
}

}  // namespace
}  // namespace tarvok::faults
