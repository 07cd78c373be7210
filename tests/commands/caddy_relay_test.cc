// The web-server relay against a real server's admin API on localhost:2019,
// started by the test fixture. Its replies are compared with what a direct
// request gets, so the tests do not depend on the server's exact wording.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "commands/caddy_relay.h"
#include "commands/dispatcher.h"
#include "commands/policy.h"
#include "controlplane/records.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

namespace support = ::tarvok::testing;

constexpr const char* kAdmin = "http://localhost:2019";

CommandResponse relay(const std::string& method, const std::string& path, const std::string& body) {
  return ::tarvok::testing::runCommand("caddy_api_request", "",
                                       {{{"method", method}, {"path", path}, {"body", body}}});
}

// The same request made directly, for comparison.
HttpResponse direct(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
  HttpClientOptions options;
  options.noProxy = true;
  options.keepAlive = false;
  HttpClient client(options);
  HttpRequest request;
  request.method = method;
  request.url = kAdmin + path;
  request.body = body;
  Result<HttpResponse> reply = client.send(request);
  EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message);
  return reply.ok() ? std::move(reply.value()) : HttpResponse{};
}

// Puts back the configuration the fixture started with, whatever a test
// loaded, so the other tests on this server find it as they expect.
class CaddyRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HttpResponse config = direct("GET", "/config/");
    ASSERT_EQ(config.status, 200);
    original_ = config.body;
  }
  void TearDown() override {
    if (original_.empty()) return;
    EXPECT_EQ(direct("POST", "/load", original_).status, 200);
    EXPECT_EQ(direct("GET", "/config/").body, original_);
  }

  std::string original_;
};

TEST_F(CaddyRelayTest, ReadsComeBackUnchanged) {
  for (const char* method : {"GET", ""}) {
    SCOPED_TRACE(method);
    const CommandResponse out = relay(method, "/config/", "");
    EXPECT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Error, "");
    EXPECT_EQ(out.Output, original_);
  }
  const CommandResponse admin = relay("GET", "/config/admin", "");
  EXPECT_TRUE(admin.Success) << admin.Error;
  EXPECT_EQ(admin.Output, direct("GET", "/config/admin").body);
}

TEST_F(CaddyRelayTest, LoadedConfigurationTakesEffect) {
  const std::string config =
      "{\"admin\": {\"listen\": \"localhost:2019\"},\n"
      " \"logging\": {\"logs\": {\"default\": {\"level\": \"WARN\"}}}}";
  const CommandResponse load = relay("POST", "/load", config);
  EXPECT_TRUE(load.Success) << load.Error;
  EXPECT_EQ(load.Output, "");

  const CommandResponse read = relay("GET", "/config/", "");
  ASSERT_TRUE(read.Success) << read.Error;
  EXPECT_EQ(nlohmann::json::parse(read.Output), nlohmann::json::parse(config));
}

// The server's own statuses and texts, passed through: an unknown object
// (with a query behind the path), a method it only knows in capitals, and
// the root (an empty path asks for "/").
TEST_F(CaddyRelayTest, ErrorRepliesCarryStatusAndText) {
  struct Case {
    std::string method, path, directMethod, directPath;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/id/x?y=1", "GET", "/id/x?y=1", 404},
      {"post", "/config/", "post", "/config/", 405},
      {"", "", "GET", "/", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse want = direct(c.directMethod, c.directPath);
    ASSERT_EQ(want.status, c.status);
    const CommandResponse out = relay(c.method, c.path, "");
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Output, "");
    EXPECT_EQ(out.Error, fmt::format("Caddy respondeu com erro ({}): {}", c.status, want.body));
  }
}

TEST_F(CaddyRelayTest, PathWithoutLeadingSlashIsRefused) {
  const CommandResponse out = relay("GET", "config/", "");
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Output, "");
  EXPECT_EQ(out.Error,
            "Erro ao criar request do Caddy: path \"config/\" does not begin with \"/\"");
}

TEST_F(CaddyRelayTest, ProxySettingsAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(support::closedPort());
  support::EnvGuard env;
  env.proxyAll(dead);
  const CommandResponse out = relay("GET", "/config/", "");
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Output, original_);
}

// One request through the dispatcher under a path policy.
CommandResponse relayUnder(const std::string& prefixes, const std::string& path) {
  CommandPolicy policy;
  policy.caddyPaths = settingList(prefixes);
  CommandRequest cmd;
  cmd.CommandID = "cmd-1";
  cmd.Action = "caddy_api_request";
  cmd.Args = std::map<std::string, std::string>{{"method", "GET"}, {"path", path}};
  return executeCommand(EngineClient::fromEnvironment(), cmd, policy);
}

// The path the policy looks at is the one the server gets: a fragment would
// be cut off on the way ("/config/apps/http/.." reaches the server, which
// redirects to /config/apps), and the server's own redirects are followed
// only within the policy.
TEST_F(CaddyRelayTest, APathPolicyHoldsForWhatTheServerGets) {
  const CommandResponse escaped = relayUnder("/config/apps/http/", "/config/apps/http/..#");
  EXPECT_FALSE(escaped.Success);
  EXPECT_EQ(escaped.Output, "");
  EXPECT_EQ(escaped.Error, "Caminho '/config/apps/http/..#' não permitido neste host");

  // The server answers /config with a redirect to /config/.
  ASSERT_EQ(direct("GET", "/config").status, 200);
  const CommandResponse followed = relayUnder("/config", "/config");
  EXPECT_TRUE(followed.Success) << followed.Error;
  EXPECT_EQ(followed.Output, original_);
}

// A stand-in admin API that redirects /config/apps/http/x where a case says
// and answers everything else, for redirects the real server would not make.
TEST(CaddyRelayRedirects, AreFollowedOnlyWithinThePathPolicy) {
  support::RawPeer standIn([](const support::RawRequest& r, int) {
    if (r.target.starts_with("/config/apps/http/x?to=")) {
      return support::PeerScript{support::writeBytes(support::wholeReply(
          301, "",
          {{"Location", r.target.substr(std::string("/config/apps/http/x?to=").size())}}))};
    }
    return support::PeerScript{
        support::writeBytes(support::wholeReply(200, "reached " + r.target))};
  });
  support::EnvGuard env;
  env.set("AGENT_CADDY_ADMIN", fmt::format("127.0.0.1:{}", standIn.port()));
  const std::string admin = fmt::format("http://127.0.0.1:{}", standIn.port());
  const std::string elsewhere = fmt::format("http://127.0.0.1:{}", support::closedPort());
  struct Case {
    std::optional<std::string> prefixes;  // nullopt: no policy
    std::string to;
    std::string output, error;
  };
  const std::string refused =
      "Erro ao chamar API do Caddy: Get \"{}\": redirecionamento para fora de AGENT_CADDY_PATHS "
      "recusado";
  const Case cases[] = {
      {"/config/apps/http/", "/config/apps/http/y", "reached /config/apps/http/y", ""},
      {"/config/apps/http/", "/config/apps", "",
       fmt::format(fmt::runtime(refused), admin + "/config/apps")},
      {"/config/apps/http/", "/config/apps/http/%2e%2e/%2e%2e", "",
       fmt::format(fmt::runtime(refused), admin + "/config/apps/http/%2e%2e/%2e%2e")},
      {"/config/apps/http/", elsewhere + "/config/apps/http/y", "",
       fmt::format(fmt::runtime(refused), elsewhere + "/config/apps/http/y")},
      {std::nullopt, "/config/apps", "reached /config/apps", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    CommandPolicy policy;
    if (c.prefixes) policy.caddyPaths = settingList(*c.prefixes);
    CommandRequest cmd;
    cmd.CommandID = "cmd-1";
    cmd.Action = "caddy_api_request";
    cmd.Args = std::map<std::string, std::string>{{"path", "/config/apps/http/x?to=" + c.to}};
    const size_t before = standIn.requests().size();
    const CommandResponse out = executeCommand(EngineClient::fromEnvironment(), cmd, policy);
    EXPECT_EQ(out.Success, c.error.empty()) << out.Error;
    EXPECT_EQ(out.Output, c.output);
    EXPECT_EQ(out.Error, c.error);
    EXPECT_EQ(standIn.requests().size(), before + (c.error.empty() ? 2 : 1));
  }
}

}  // namespace
}  // namespace tarvok
