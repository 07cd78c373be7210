// Runs the built agent against devplane with a required token and mutual
// TLS, beside agents that lack one or the other.

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "support/tls_ca.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;

constexpr const char* kToken = "e2e-T0ken-9f2c";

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

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tarvok-auth-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string dir_;
};

// An outside service (public IP, geolocation, download) that records the
// Authorization header of each request.
struct OutsidePeer {
  testing::TestServer server;
  std::mutex mu;
  std::vector<std::string> seen;  // "<path> <Authorization>"

  OutsidePeer() {
    const auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu);
      seen.push_back(req.path + " " + req.get_header_value("Authorization"));
    };
    server.server().Get("/ip", [record](const auto& req, auto& res) {
      record(req);
      res.set_content("198.51.100.7", "text/plain");
    });
    server.server().Get("/geo", [record](const auto& req, auto& res) {
      record(req);
      res.set_content(R"({"success":true,"country":"Chile","country_code":"CL","city":"Arica"})",
                      "application/json");
    });
    server.server().Get("/download", [record](const auto& req, auto& res) {
      record(req);
      res.set_content("too small to be an agent", "application/octet-stream");
    });
    server.start();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(AgentBinaryAuth, TokenAndClientCertificateAgainstDevplane) {
  const auto& ca = testing::testCA();
  const auto& other = testing::otherTestCA();
  Scratch scratch;
  const std::string tokenFile = scratch.file("token", std::string(kToken) + "\n", 0600);

  AgentProcess plane(TARVOK_DEVPLANE_BINARY, {},
                     {"--port", "0", "--token-file", tokenFile, "--tls-cert", ca.certFile,
                      "--tls-key", ca.keyFile, "--client-ca", ca.caFile});
  std::smatch m;
  std::string planeOut;
  const std::regex listening(R"(listening on https://127\.0\.0\.1:(\d+)/)");
  ASSERT_TRUE(waitFor(5s, [&] {
    planeOut = plane.output();
    return std::regex_search(planeOut, m, listening);
  })) << planeOut;
  const int port = std::stoi(m[1]);
  const std::string base = fmt::format("https://127.0.0.1:{}", port);

  // devplane's own API, over the same mutual TLS.
  httplib::SSLClient api("127.0.0.1", port, ca.clientCertFile, ca.clientKeyFile);
  api.set_ca_cert_path(ca.caFile.c_str());
  api.enable_server_certificate_verification(true);

  OutsidePeer outside;
  const std::string out = outside.server.baseURL();
  // The command for the first heartbeat: its download goes to the outside
  // peer, which serves something too small to install.
  const json update = {{"action", "update_agent"}, {"args", {{"download_url", out + "/download"}}}};
  const auto queued = api.Post("/dev/commands", update.dump(), "application/json");
  ASSERT_TRUE(queued && queued->status == 202) << httplib::to_string(queued.error());

  const std::vector<std::string> common = {"CONTROL_PLANE_URL=" + base,
                                           "CONTROL_PLANE_CA=" + ca.caFile};
  // Only the good agent asks the outside services; the others find no
  // public-IP service and have their region given.
  const std::vector<std::string> outsideServices = {
      "AGENT_PUBLIC_IP_URL=" + out + "/ip", "AGENT_REGION=auto",
      "AGENT_GEO_URLS=" + out + "/geo," + out + "/geo," + out + "/geo"};
  const std::vector<std::string> noOutside = {
      fmt::format("AGENT_PUBLIC_IP_URL=http://127.0.0.1:{}/ip", testing::closedPort()),
      "AGENT_REGION=SA"};
  const auto with = [&](const std::vector<std::string>& services, std::vector<std::string> extra) {
    std::vector<std::string> env = common;
    env.insert(env.end(), services.begin(), services.end());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  AgentProcess good(
      TARVOK_AGENT_BINARY,
      with(outsideServices, {"AGENT_TOKEN_FILE=" + tokenFile, "AGENT_TLS_CERT=" + ca.clientCertFile,
                             "AGENT_TLS_KEY=" + ca.clientKeyFile}));
  AgentProcess noCert(TARVOK_AGENT_BINARY, with(noOutside, {std::string("AGENT_TOKEN=") + kToken}));
  AgentProcess otherCert(TARVOK_AGENT_BINARY,
                         with(noOutside, {std::string("AGENT_TOKEN=") + kToken,
                                          "AGENT_TLS_CERT=" + other.clientCertFile,
                                          "AGENT_TLS_KEY=" + other.clientKeyFile}));
  AgentProcess wrongToken(
      TARVOK_AGENT_BINARY,
      with(noOutside, {"AGENT_TOKEN=not-the-token", "AGENT_TLS_CERT=" + ca.clientCertFile,
                       "AGENT_TLS_KEY=" + ca.clientKeyFile}));

  // The first posts come one period (30 s) after the start; the command
  // (kept for any host) goes to whichever heartbeat devplane accepts: only
  // the good agent's.
  json state;
  const bool answered = waitFor(75s, [&] {
    const auto res = api.Get("/dev/state");
    if (!res || res->status != 200) return false;
    state = json::parse(res->body, nullptr, false);
    if (state.is_discarded()) return false;
    for (const auto& c : state["commands"]) {
      if (c["status"] == "answered") return true;
    }
    return false;
  });
  ASSERT_TRUE(answered) << "devplane:\n"
                        << plane.output() << "\nagent:\n"
                        << good.output() << "\nstate: " << state.dump();

  // devplane saw the host with its token and its certificate, and its metrics.
  ASSERT_EQ(state["hosts"].size(), 1u) << state.dump();
  EXPECT_EQ(state["hosts"][0]["token"], true);
  EXPECT_EQ(state["hosts"][0]["certificate"], "/CN=tarvok-test-client");
  EXPECT_FALSE(state["metric_hosts"].empty());
  const json& response = state["commands"][0]["response"];
  EXPECT_EQ(response["success"], false);

  // No outside service was given the token.
  const auto seen = outside.requests();
  for (const std::string path : {"/ip", "/geo", "/download"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), path + " "), seen.end()) << path;
  }
  for (const std::string& s : seen) EXPECT_EQ(s.find("Bearer"), std::string::npos) << s;

  // The refused ones: a handshake without a certificate of the CA fails,
  // which the agent logs as a connection error; a wrong token is refused by
  // devplane, within the first period: a refused metrics post just before
  // must not spoil the kept connection for the heartbeat.
  const std::string heartbeatError =
      fmt::format(R"([Heartbeat] Connection error: Post "{}/agent/heartbeat": )", base);
  for (AgentProcess* agent : {&noCert, &otherCert}) {
    EXPECT_TRUE(waitFor(30s, [&] {
      return agent->output().find(heartbeatError) != std::string::npos;
    })) << agent->output();
  }
  EXPECT_TRUE(waitFor(10s,
                      [&] {
                        return plane.output().find(
                                   "/agent/heartbeat from 127.0.0.1: wrong token") !=
                               std::string::npos;
                      }))
      << plane.output() << "\nagent:\n"
      << wrongToken.output();

  // The start line says what is set; no line says the token.
  EXPECT_NE(good.output().find("[Agent] Canal do control plane: token definido, certificado de "
                               "cliente " +
                               ca.clientCertFile + ", CA própria " + ca.caFile),
            std::string::npos)
      << good.output();
  for (AgentProcess* agent : {&good, &noCert, &otherCert, &wrongToken}) {
    EXPECT_EQ(agent->output().find(kToken), std::string::npos) << agent->output();
  }
}

TEST(AgentBinaryAuth, AnExposedTokenFileStopsTheStart) {
  Scratch scratch;
  const std::string tokenFile = scratch.file("token", kToken, 0644);
  AgentProcess agent(TARVOK_AGENT_BINARY, {"AGENT_TOKEN_FILE=" + tokenFile});
  const auto status = agent.waitExit(10s);
  ASSERT_TRUE(status.has_value()) << agent.output();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string out = agent.output();
  EXPECT_NE(out.find(fmt::format("[Agent] Configuração recusada: AGENT_TOKEN_FILE {}: legível por "
                                 "grupo ou outros (modo 0644); use chmod 600",
                                 tokenFile)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvok
