// The web-server relay and probe with the admin API on a Unix socket
// (AGENT_CADDY_ADMIN=unix/<path>): real servers of this test's own, one run
// by root and one by "nobody". No TCP port is involved.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "commands/caddy_relay.h"
#include "probes/capabilities.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/spawned.h"

namespace tarvok {
namespace {

namespace support = ::tarvok::testing;

// A web server serving only its admin API on `<dir>/admin.sock`, run by
// `user` ("root", or "nobody" through setpriv), with all its files in <dir>.
class UnixCaddy {
 public:
  // A failed mkdtemp or chown returns early with no server started, and a server that never comes
  // up is not reported here either. Each test therefore has to assert answers() before relying on
  // the object.
  explicit UnixCaddy(const std::string& user) {
    char pattern[] = "/tmp/tarvok-caddy-XXXXXX";
    // mkdtemp writes the final name into the array in place, so the template has to be a writable
    // buffer. It creates the directory with mode 0700.
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    config_ = R"({"admin":{"listen":"unix/)" + socket() + R"("}})";
    std::ofstream(dir_ + "/caddy.json") << config_;
    // The directory belongs to root at this point and admits its owner only. It is handed to 65534
    // before the start, or the unprivileged server could not create its socket inside.
    if (user != "root" && ::chown(pattern, 65534, 65534) != 0) return;
    std::vector<std::string> argv = {"caddy", "run", "--config", dir_ + "/caddy.json"};
    if (user != "root") {
      argv.insert(argv.begin(),
                  {"setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"});
    }
    // Set before the spawn so that the server inherits them: Caddy saves its last configuration
    // and its data under these directories, and here they vanish with dir_.
    support::EnvGuard env;
    env.set("HOME", dir_).set("XDG_CONFIG_HOME", dir_).set("XDG_DATA_HOME", dir_);
    process_ = std::make_unique<support::Spawned>(argv, "/dev/null", dir_ + "/caddy.log");
    // Up to 100 polls with 100 ms between them, so about 10 s plus the time of the requests
    // themselves. The loop ends at the first non-empty reply.
    for (int i = 0; i < 100 && !answers(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~UnixCaddy() {
    // The process object goes first, so that the directory is not removed while it still exists.
    // dir_ is empty if mkdtemp failed, and then there is nothing to remove.
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string socket() const { return dir_ + "/admin.sock"; }
  const std::string& config() const { return config_; }

  // The server's configuration as read directly (no owner check), or the
  // empty text.
  std::string read() const {
    HttpClientOptions options;
    options.unixSocketPath = socket();
    options.hostHeader = "";
    options.keepAlive = false;
    HttpClient client(options);
    Result<HttpResponse> reply = client.get("http://localhost/config/");
    // A transport error, a status other than 200 and an empty body all give the same empty text,
    // which answers() takes as "not up yet".
    return reply && reply->status == 200 ? reply->body : "";
  }
  bool answers() const { return !read().empty(); }

 private:
  std::string dir_, config_;
  std::unique_ptr<support::Spawned> process_;
};

CommandResponse relay(const std::string& method, const std::string& path, const std::string& body) {
  return support::runCommand("caddy_api_request", "",
                             {{{"method", method}, {"path", path}, {"body", body}}});
}

// With no address list and a file tree that does not exist, neither can add a capability, so the
// tests can compare the whole list.
std::vector<std::string> probe() {
  CapabilityProbes probes;
  probes.listAddresses = [](std::vector<IPBytes>&) { return false; };
  const HostFiles emptyTree(std::string(TARVOK_FIXTURES_DIR) + "/capabilities/does-not-exist");
  return getCapabilities(emptyTree, EngineClient::fromEnvironment(), probes);
}

TEST(CaddyRelayUnixSocket, RootServerIsRelayedAndFound) {
  UnixCaddy caddy("root");
  ASSERT_TRUE(caddy.answers());
  support::EnvGuard env;
  // AGENT_CADDY_USER is cleared so that a value inherited from the shell cannot change which
  // owners are accepted.
  env.set("AGENT_CADDY_ADMIN", "unix/" + caddy.socket()).unset("AGENT_CADDY_USER");

  const CommandResponse read = relay("GET", "/config/", "");
  EXPECT_TRUE(read.Success) << read.Error;
  // Both sides are parsed before comparing, so key order and whitespace in the server's reply do
  // not matter.
  EXPECT_EQ(nlohmann::json::parse(read.Output), nlohmann::json::parse(caddy.config()));

  // The new configuration repeats the admin listener. Without it, the load would move the admin
  // API off this socket, and the reads and the probe below would find nothing.
  const std::string changed = R"({"admin":{"listen":"unix/)" + caddy.socket() +
                              R"("},"logging":{"logs":{"default":{"level":"WARN"}}}})";
  const CommandResponse load = relay("POST", "/load", changed);
  EXPECT_TRUE(load.Success) << load.Error;
  EXPECT_EQ(nlohmann::json::parse(caddy.read()), nlohmann::json::parse(changed));

  const CommandResponse missing = relay("GET", "/id/nothing", "");
  EXPECT_FALSE(missing.Success);
  EXPECT_TRUE(missing.Error.starts_with("Caddy respondeu com erro (404): ")) << missing.Error;

  EXPECT_EQ(probe(), std::vector<std::string>{"Caddy"});
}

TEST(CaddyRelayUnixSocket, ServerOfAnotherUserIsRefusedAndNotFound) {
  UnixCaddy caddy("nobody");
  // read() checks no owner, so this proves that the server is reachable and that the refusal below
  // is not a failed connection.
  ASSERT_TRUE(caddy.answers());
  support::EnvGuard env;
  env.set("AGENT_CADDY_ADMIN", "unix/" + caddy.socket()).unset("AGENT_CADDY_USER");

  // This body differs from the running configuration. Had it got through, the comparison after the
  // error check would show it.
  const CommandResponse load = relay("POST", "/load", R"({"apps":{}})");
  EXPECT_FALSE(load.Success);
  EXPECT_EQ(load.Error,
            "Erro ao chamar API do Caddy: Post \"http://localhost/load\": " + caddy.socket() +
                " pertence ao uid 65534 (nobody), não a root nem a caddy "
                "(AGENT_CADDY_USER); nada foi enviado");
  EXPECT_EQ(nlohmann::json::parse(caddy.read()), nlohmann::json::parse(caddy.config()));

  EXPECT_EQ(probe(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvok
