/*
 * Checks how the agent's control-plane settings are read, reported and put to use. The first test
 * sets environment variables, lets fromEnvironment() accept or refuse them and searches the
 * resulting texts for the token. The second starts from hand-built objects and follows them into
 * summary() and clientOptions(). The last sends requests to a local server that records path and
 * Authorization, which covers the way from a token to the wire.
 */
#include "controlplane/access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/controlplane.h"
#include "support/env_guard.h"
#include "support/test_server.h"
#include "support/tls_ca.h"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// Each case unsets these first, so a value present in the shell that runs the tests cannot decide
// a result. A new setting read by fromEnvironment() belongs here too.
constexpr const char* kSettings[] = {"AGENT_TOKEN",   "AGENT_TOKEN_FILE", "AGENT_TLS_CERT",
                                     "AGENT_TLS_KEY", "CONTROL_PLANE_CA", "CONTROL_PLANE_PIN"};

// A scratch directory of token files, removed at the end.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tarvok-access-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing, which in a destructor would
    // end the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns the path, so a case can create its file inside its own initializer. Use a new name for
  // each file: one left at 0400 cannot be opened for writing again by an ordinary user.
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes. chmod() sets the mode exactly, whereas the mode of a newly created file
    // depends on the umask.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The form a pin must have: the prefix, then 43 base64 characters and one "=", the encoded length
// of a 32-byte SHA-256 digest.
const std::string kPin = "sha256//" + std::string(43, 'A') + "=";

TEST(ControlPlaneAccess, SettingsAreCheckedAtStartAndTheTokenNeverShown) {
  const auto& ca = testing::testCA();
  Scratch scratch;
  const std::string secret = "tok-3f9a";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> wantToken;  // nothing: refused
    std::string wantInError;
  };
  // wantToken has three readings: a text means accepted with that token, "" accepted without one,
  // nullopt refused with wantInError somewhere in the message. The files are written while this
  // array is built, so scratch must be declared before it.
  const Case cases[] = {
      {"nothing set", {}, "", ""},
      {"empty values are unset", {{"AGENT_TOKEN", ""}, {"AGENT_TOKEN_FILE", ""}}, "", ""},
      {"a token", {{"AGENT_TOKEN", secret}}, secret, ""},
      {"a token file, its line break trimmed",
       {{"AGENT_TOKEN_FILE", scratch.file("lf", secret + "\n", 0600)}},
       secret,
       ""},
      {"a token file with CRLF",
       {{"AGENT_TOKEN_FILE", scratch.file("crlf", secret + "\r\n", 0400)}},
       secret,
       ""},
      {"a group-readable token file",
       {{"AGENT_TOKEN_FILE", scratch.file("g", secret, 0640)}},
       std::nullopt,
       "legível por grupo ou outros (modo 0640); use chmod 600"},
      {"a world-readable token file",
       {{"AGENT_TOKEN_FILE", scratch.file("o", secret, 0604)}},
       std::nullopt,
       "(modo 0604)"},
      {"a directory",
       {{"AGENT_TOKEN_FILE", scratch.dir()}},
       std::nullopt,
       "não é um arquivo comum"},
      {"a missing file",
       {{"AGENT_TOKEN_FILE", scratch.dir() + "/none"}},
       std::nullopt,
       "No such file or directory"},
      {"an empty file",
       {{"AGENT_TOKEN_FILE", scratch.file("e", "\n", 0600)}},
       std::nullopt,
       ": vazio"},
      {"a file past the limit",
       {{"AGENT_TOKEN_FILE", scratch.file("big", std::string(kTokenFileLimit + 1, 'a'), 0600)}},
       std::nullopt,
       "maior que 4096 bytes"},
      {"a second line would inject a header",
       {{"AGENT_TOKEN_FILE", scratch.file("inj", secret + "\nX-Evil: 1\n", 0600)}},
       std::nullopt,
       "só pode ter ASCII visível"},
      {"a space", {{"AGENT_TOKEN", secret + " x"}}, std::nullopt, "só pode ter ASCII visível"},
      {"both token settings",
       {{"AGENT_TOKEN", secret}, {"AGENT_TOKEN_FILE", "/x"}},
       std::nullopt,
       "use só um"},
      {"a certificate without its key",
       {{"AGENT_TLS_CERT", ca.clientCertFile}},
       std::nullopt,
       "AGENT_TLS_CERT e AGENT_TLS_KEY vão juntos"},
      {"an unreadable key",
       {{"AGENT_TLS_CERT", ca.clientCertFile}, {"AGENT_TLS_KEY", scratch.dir() + "/none"}},
       std::nullopt,
       "AGENT_TLS_KEY " + scratch.dir() + "/none: No such file"},
      {"a missing CA file",
       {{"CONTROL_PLANE_CA", scratch.dir() + "/none"}},
       std::nullopt,
       "CONTROL_PLANE_CA"},
      {"pins, blanks around them dropped",
       {{"CONTROL_PLANE_PIN", " " + kPin + " ; " + kPin + ";"}},
       "",
       ""},
      {"a pin that libcurl would take for a file name",
       {{"CONTROL_PLANE_PIN", ca.caFile}},
       std::nullopt,
       "não é um pin sha256//"},
      {"a pin of the wrong length",
       {{"CONTROL_PLANE_PIN", "sha256//AAAA="}},
       std::nullopt,
       "não é um pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const char* name : kSettings) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const auto access = ControlPlaneAccess::fromEnvironment();
    // ASSERT rather than EXPECT: a mismatch leaves the test here, before the code below reads a
    // token or an error that the result does not hold.
    ASSERT_EQ(access.ok(), c.wantToken.has_value())
        << (access.ok() ? "accepted" : access.error().message);
    if (access.ok()) {
      EXPECT_EQ(access->token, *c.wantToken);
      EXPECT_EQ(access->summary().find(secret), std::string::npos) << access->summary();
    } else {
      EXPECT_NE(access.error().message.find(c.wantInError), std::string::npos)
          << access.error().message;
      // A refusal may name the setting, path and mode, but not the content. The "inj" file matters
      // here: it is refused for what it holds, and quoting that would show the token.
      EXPECT_EQ(access.error().message.find(secret), std::string::npos) << access.error().message;
    }
  }
}

TEST(ControlPlaneAccess, SummaryNamesWhatIsSetAndOptionsCarryIt) {
  ControlPlaneAccess none;
  EXPECT_EQ(none.summary(), "");
  const HttpClientOptions plain = none.clientOptions(std::chrono::seconds(10));
  EXPECT_TRUE(plain.credentialHeaders.empty());
  EXPECT_EQ(plain.caFile, "");

  // The values are token, client certificate, its key, CA and pins. The summary gives neither the
  // token nor the key's path, and the same pin given twice counts as 2.
  ControlPlaneAccess all{"tok", "/c.pem", "/k.pem", "/ca.pem", kPin + ";" + kPin};
  EXPECT_EQ(all.summary(),
            "token definido, certificado de cliente /c.pem, CA própria /ca.pem, 2 pin(s) de "
            "chave pública");
  const HttpClientOptions o = all.clientOptions(std::chrono::seconds(10));
  EXPECT_EQ(o.credentialHeaders, std::vector<std::string>{"Authorization: Bearer tok"});
  EXPECT_EQ(o.clientCertFile, "/c.pem");
  EXPECT_EQ(o.clientKeyFile, "/k.pem");
  EXPECT_EQ(o.caFile, "/ca.pem");
  EXPECT_EQ(o.pinnedPublicKeys, kPin + ";" + kPin);
  EXPECT_EQ(o.timeout, std::chrono::seconds(10));
}

// Every request to the control plane carries the token; nothing else is
// sent differently. (The public-IP, geolocation and download peers are
// checked on the built agent.)
TEST(ControlPlaneAccess, EveryControlPlaneRequestCarriesTheToken) {
  std::mutex mu;
  std::vector<std::string> seen;  // "<path> <Authorization>"
  testing::TestServer server;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // get_header_value() gives "" for an absent header, so a request without a token is recorded
    // as its path and a trailing blank, as in the last expected entry.
    seen.push_back(req.path + " " + req.get_header_value("Authorization"));
    res.set_content("{}", "application/json");
  };
  server.server().Post(R"(/.*)", record);
  server.server().Get(R"(/.*)", record);
  server.start();
  EnvGuard env;
  env.set("CONTROL_PLANE_URL", server.baseURL());

  const ControlPlaneAccess access{"tok-1", "", "", "", ""};
  HttpClient client(access.clientOptions(std::chrono::seconds(5)));
  ASSERT_TRUE(postHeartbeat(client, VPSMetadata{}).ok());
  ASSERT_TRUE(postMetrics(client, DetailedMetrics{}).ok());
  ASSERT_TRUE(postCommandResponse(client, CommandResponse{"c1", true, "", ""}).ok());
  // This call takes the access settings instead of the shared client, so its token needs a check
  // of its own.
  ASSERT_TRUE(postMonitorAlert(MonitorAlert{"web", "h", "down", "m", false, "t"}, access).ok());
  ASSERT_TRUE(fetchLatestVersion(client).ok());
  // Without settings, no header at all.
  ASSERT_TRUE(postMonitorAlert(MonitorAlert{"web", "h", "down", "m", false, "t"}).ok());

  std::lock_guard lock(mu);
  // The order is fixed because each call waits for its reply and the handler records before it
  // replies.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/agent/heartbeat Bearer tok-1", "/agent/metrics Bearer tok-1",
                      "/agent/command/response Bearer tok-1", "/agent/monitor-alert Bearer tok-1",
                      "/agent/latest Bearer tok-1", "/agent/monitor-alert "}));
}

}  // namespace
}  // namespace tarvok
