// Runs `tarvok-agent check` against a real engine, a real web server's admin
// API and a local control plane over real TLS, healthy and then broken one
// setting at a time.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_platform.h"
#include "support/raw_servers.h"
#include "support/spawned.h"
#include "support/test_server.h"
#include "support/tls_ca.h"

extern char** environ;

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

constexpr const char* kToken = "check-T0ken-51d7";

std::string slurp(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

struct CheckRun {
  int exitCode = -1;
  std::string out, err;
  json report;

  // The names of the lines with `status`.
  std::set<std::string> named(const std::string& status) const {
    std::set<std::string> names;
    for (const auto& line : report["checks"]) {
      if (line["status"] == status) names.insert(line["name"].get<std::string>());
    }
    return names;
  }
  json line(const std::string& name) const {
    for (const auto& l : report["checks"]) {
      if (l["name"] == name) return l;
    }
    return json();
  }
};

// Runs the built agent as `tarvok-agent check <args>` with this process's
// environment, `env` replacing what it names, and its update places in a
// scratch directory; through `wrapper` (a command that ends by running its
// last argument with "check" and `args`), when given.
CheckRun runCheck(const std::string& dir, Env env, std::vector<std::string> args,
                  std::vector<std::string> wrapper = {}) {
  env.emplace("STATE_DIRECTORY", dir + "/state");
  env.emplace("RUNTIME_DIRECTORY", dir + "/run");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = TARVOK_AGENT_BINARY;
  std::string command = "check";
  std::vector<char*> argv;
  for (auto& w : wrapper) argv.push_back(w.data());
  argv.push_back(binary.data());
  argv.push_back(command.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outFile = dir + "/stdout", errFile = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  CheckRun run;
  if (rc != 0) return run;
  // Every check has its own limit; together they stay far below this.
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = slurp(outFile);
  run.err = slurp(errFile);
  if (args.size() == 1 && args[0] == "--json") run.report = json::parse(run.out, nullptr, false);
  return run;
}

// A listener of the unprivileged user "nobody" on a port of its own: busybox
// nc, which takes one connection and answers nothing.
class ListenerAsNobody {
 public:
  ListenerAsNobody() : port_(testing::closedPort()) {
    process_.emplace(
        std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "busybox", "nc", "-l", "-p", std::to_string(port_)},
        "/dev/null", "/dev/null");
    // Up once the port can no longer be bound (a test connection would use
    // up its single one).
    for (int i = 0; i < 100 && !busy(); ++i) std::this_thread::sleep_for(50ms);
  }
  bool up() { return process_->pid() > 0 && busy(); }
  int port() const { return port_; }

 private:
  bool busy() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return taken;
  }
  int port_;
  std::optional<testing::Spawned> process_;
};

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvok-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const auto record = [this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.method + " " + req.path);
    };
    // The control plane: a token is required, as a real one may.
    const auto& ca = testing::testCA();
    plane_.emplace(ca.certFile, ca.keyFile);
    plane_->server().set_logger(record);
    plane_->server().Get("/base/agent/latest", [](const auto& req, auto& res) {
      if (req.get_header_value("Authorization") != fmt::format("Bearer {}", kToken)) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"latest_version":"1.2.0","download_url":""})", "application/json");
    });
    plane_->start();
    // The public-IP and geolocation services.
    outside_.server().set_logger(record);
    outside_.server().Get(
        "/ip", [](const auto&, auto& res) { res.set_content("198.51.100.4", "text/plain"); });
    outside_.server().Get("/geo/[123]", [](const auto&, auto& res) {
      res.set_content(R"({"country":"Switzerland","country_code":"ch","region":"Zürich",)"
                      R"("city":"Winterthur","latitude":47.4988,"longitude":8.7237})",
                      "application/json");
    });
    // A service whose reply would redraw the operator's terminal and forge a
    // line of the report.
    outside_.server().Get("/odd", [](const auto&, auto& res) {
      res.set_content(R"({"country":"Switzerland","country_code":"ch","region":"Z\u001b[2J",)"
                      R"("city":"W\nok       engine  fine","latitude":1,"longitude":2})",
                      "application/json");
    });
    outside_.start();
  }
  void TearDown() override {
    plane_.reset();
    outside_.stop();
    std::filesystem::remove_all(dir_);
  }

  // A host set up right: every setting the check reads is named, so that
  // nothing of the machine's own environment leaks in.
  Env healthy() const {
    const std::string geo = outside_.baseURL() + "/geo/";
    return {
        {"CONTROL_PLANE_URL", plane_->baseURL() + "/base"},
        {"CONTROL_PLANE_CA", testing::testCA().caFile},
        {"CONTROL_PLANE_PIN", ""},
        {"AGENT_TOKEN", kToken},
        {"AGENT_TOKEN_FILE", ""},
        {"AGENT_TLS_CERT", ""},
        {"AGENT_TLS_KEY", ""},
        {"SSL_CERT_FILE", ""},
        {"SSL_CERT_DIR", ""},
        {"HTTPS_PROXY", ""},
        {"https_proxy", ""},
        {"HTTP_PROXY", ""},
        {"http_proxy", ""},
        {"NO_PROXY", ""},
        {"no_proxy", ""},
        {"AGENT_CADDY_ADMIN", ""},
        {"AGENT_CADDY_USER", ""},
        {"AGENT_UPDATE_PUBKEY", ""},
        {"AGENT_REGION", ""},
        {"AGENT_PUBLIC_IP_URL", outside_.baseURL() + "/ip"},
        {"AGENT_GEO_URLS", geo + "1," + geo + "2," + geo + "3"},
    };
  }

  CheckRun check(const Env& env, std::vector<std::string> args = {"--json"},
                 std::vector<std::string> wrapper = {}) {
    return runCheck(dir_, env, std::move(args), std::move(wrapper));
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::string dir_;
  std::optional<testing::TestServer> plane_;
  testing::TestServer outside_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(CheckCommand, HealthyHostPassesEveryCheckAndPostsNothing) {
  const CheckRun run = check(healthy());
  ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.report["overall"], "ok") << run.out;
  std::vector<std::string> names;
  for (const auto& line : run.report["checks"]) {
    names.push_back(line["name"]);
    EXPECT_EQ(line["status"], "ok") << line.dump();
    EXPECT_EQ(line["hint"], "") << line.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "control_plane_url", "dns", "proxy", "connect", "tls", "latest_version",
                       "token", "engine", "caddy_admin", "systemd_run", "timezone",
                       "update_workspace", "update_key", "public_ip", "geo_1", "geo_2", "geo_3"}));
  EXPECT_NE(run.line("tls")["detail"].get<std::string>().find("CONTROL_PLANE_CA " +
                                                              testing::testCA().caFile),
            std::string::npos);
  EXPECT_NE(run.line("engine")["detail"].get<std::string>().find("ping OK"), std::string::npos);
  // Which build this host runs, so the operator knows which one it needs.
  EXPECT_NE(run.line("latest_version")["detail"].get<std::string>().find(
                "versão 1.2.0 anunciada; esta é 1.2.0 para " + testing::machinePlatform()),
            std::string::npos)
      << run.line("latest_version").dump();
  EXPECT_NE(run.line("public_ip")["detail"].get<std::string>().find("198.51.100.4"),
            std::string::npos);
  EXPECT_EQ(run.out.find(kToken), std::string::npos) << "the token must never be shown";

  // The same verdicts for a person: one line each, then the summary.
  const CheckRun text = check(healthy(), {});
  EXPECT_EQ(text.exitCode, 0);
  std::istringstream lines(text.out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (count <= names.size()) {
      EXPECT_TRUE(line.starts_with("ok ")) << line;
      EXPECT_NE(line.find(names[count - 1]), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, "resultado: ok (0 falha(s), 0 aviso(s))");
    }
  }
  EXPECT_EQ(count, names.size() + 1) << text.out;

  for (const std::string& r : requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
  EXPECT_FALSE(requests().empty());
}

// Which store verified the control plane: the operator's own CA file, or
// the file SSL_CERT_FILE adds beside the system's directory.
TEST_F(CheckCommand, SaysWhichStoreVerifiedTheControlPlane) {
  Env env = healthy();
  env["CONTROL_PLANE_CA"] = "";
  env["SSL_CERT_FILE"] = testing::testCA().caFile;
  const CheckRun run = check(env);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.line("tls")["detail"],
            "certificado verificado por SSL_CERT_FILE " + testing::testCA().caFile)
      << run.out;
}

TEST_F(CheckCommand, EachFaultFailsItsOwnLine) {
  const testing::RawPeer refusingProxy(
      testing::PeerScript{testing::writeBytes(testing::wholeReply(403, "")), testing::hangUp()});
  ListenerAsNobody squatter;
  ASSERT_TRUE(squatter.up());
  const std::string notPem = dir_ + "/not-a-ca.pem";
  std::ofstream(notPem) << "not a certificate\n";
  // A state directory any user could write to: another user could plant
  // the update script in it.
  const std::string looseState = dir_ + "/loose-state";
  std::filesystem::create_directory(looseState);
  std::filesystem::permissions(looseState, std::filesystem::perms::all);
  const std::string closed = std::to_string(testing::closedPort());
  const std::string plane = plane_->baseURL();

  struct Case {
    const char* what;
    Env changes;
    std::set<std::string> failing;
    std::string detail;  // in the first failing line's detail
  };
  const std::vector<Case> cases = {
      {"wrong URL path", {{"CONTROL_PLANE_URL", plane + "/wrong"}}, {"latest_version"}, "HTTP 404"},
      {"host that does not resolve",
       {{"CONTROL_PLANE_URL", "https://cp.tarvok.invalid/base"}},
       {"dns"},
       "cp.tarvok.invalid"},
      {"host that refuses",
       {{"CONTROL_PLANE_URL", "https://127.0.0.1:" + closed + "/base"}},
       {"connect"},
       "127.0.0.1:" + closed},
      {"proxy that is not there",
       {{"CONTROL_PLANE_URL", "https://cp.tarvok.invalid/base"},
        {"HTTPS_PROXY", "http://127.0.0.1:" + closed}},
       {"proxy"},
       "(HTTPS_PROXY) não aceita conexões"},
      {"SOCKS proxy that is not there",
       {{"CONTROL_PLANE_URL", "https://cp.tarvok.invalid/base"},
        {"HTTPS_PROXY", "socks5h://127.0.0.1:" + closed}},
       {"proxy"},
       "(HTTPS_PROXY) não aceita conexões"},
      {"proxy that refuses the tunnel",
       {{"CONTROL_PLANE_URL", "https://cp.tarvok.invalid/base"},
        {"https_proxy", refusingProxy.url("")}},
       {"proxy"},
       "403"},
      {"CA that did not sign the server",
       {{"CONTROL_PLANE_CA", testing::otherTestCA().caFile}},
       {"tls"},
       "certificate"},
      {"CA file without certificates",
       {{"CONTROL_PLANE_CA", notPem}},
       {"tls"},
       "no PEM certificate in it"},
      {"wrong token", {{"AGENT_TOKEN", "not-the-token"}}, {"latest_version", "token"}, "HTTP 401"},
      {"client key of another certificate",
       {{"AGENT_TLS_CERT", testing::testCA().clientCertFile},
        {"AGENT_TLS_KEY", testing::otherTestCA().clientKeyFile}},
       {"client_cert"},
       "não é a chave de AGENT_TLS_CERT"},
      {"update workspace others may write to",
       {{"STATE_DIRECTORY", looseState}},
       {"update_workspace"},
       "gravável por grupo ou outros"},
      {"no engine",
       {{"DOCKER_HOST", "unix://" + dir_ + "/no-engine.sock"}},
       {"engine"},
       dir_ + "/no-engine.sock"},
      {"admin port held by another user",
       {{"AGENT_CADDY_ADMIN", "127.0.0.1:" + std::to_string(squatter.port())}},
       {"caddy_admin"},
       "pertence ao uid 65534 (nobody)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = healthy();
    for (const auto& [name, value] : c.changes) env[name] = value;
    const CheckRun run = check(env);
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.report["overall"], "failed");
    EXPECT_EQ(run.named("failed"), c.failing) << run.out;
    const json first = run.line(*c.failing.begin());
    EXPECT_NE(first["detail"].get<std::string>().find(c.detail), std::string::npos) << first.dump();
    EXPECT_NE(first["hint"], "") << first.dump();
    EXPECT_EQ(run.out.find(kToken), std::string::npos);
  }
  for (const std::string& r : requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
}

// A host without the engine's default socket where Podman's is: the engine
// line names Podman's socket and the setting that points the agent at it,
// which then reaches Podman there. Run in a mount namespace of its own whose
// /run (and so /var/run) is empty, but for the Podman of the tests bound at
// its usual place when the row asks for it.
TEST_F(CheckCommand, TheEngineLineNamesPodmansSocketWhenTheDefaultOneIsMissing) {
  const char* podman = std::getenv("TARVOK_TEST_PODMAN_SOCKET");
  ASSERT_NE(podman, nullptr);
  const auto inFreshRun = [&](bool podmanSocket) {
    std::string setup = "mount -t tmpfs tmpfs /run";
    if (podmanSocket) {
      setup += " && mkdir /run/podman && touch /run/podman/podman.sock && mount --bind " +
               std::string(podman) + " /run/podman/podman.sock";
    }
    return std::vector<std::string>{"unshare", "--mount", "sh", "-c", setup + " && exec \"$@\"",
                                    "sh"};
  };
  struct Case {
    const char* what;
    bool podmanSocket;
    std::string dockerHost;
    std::string status, detail, hint;
  };
  const std::vector<Case> cases = {
      {"no engine socket at all", false, "", "failed",
       "socket /var/run/docker.sock (padrão): No such file or directory",
       "o engine está instalado e no ar (systemctl status docker)? Em outro socket, defina "
       "DOCKER_HOST=unix:///caminho"},
      {"Podman's socket instead", true, "", "failed",
       "socket /var/run/docker.sock (padrão): No such file or directory; há o socket do Podman "
       "em /run/podman/podman.sock",
       "para usar o Podman, defina DOCKER_HOST=unix:///run/podman/podman.sock em "
       "/etc/default/tarvok-agent e reinicie o agente"},
      {"the agent pointed at it", true, "unix:///run/podman/podman.sock", "ok",
       "socket /run/podman/podman.sock (DOCKER_HOST): ping OK, engine 4.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = healthy();
    env["DOCKER_HOST"] = c.dockerHost;
    const CheckRun run = check(env, {"--json"}, inFreshRun(c.podmanSocket));
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    const json line = run.line("engine");
    EXPECT_EQ(line["status"], c.status) << line.dump();
    EXPECT_TRUE(line["detail"].get<std::string>().starts_with(c.detail)) << line.dump();
    EXPECT_EQ(line["hint"], c.hint) << line.dump();
  }
}

TEST_F(CheckCommand, ARepliedTextCannotBreakOrForgeReportLines) {
  Env env = healthy();
  env["AGENT_GEO_URLS"] = outside_.baseURL() + "/odd";
  const CheckRun run = check(env, {});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  int engineLines = 0;
  while (std::getline(lines, line)) engineLines += line.starts_with("ok       engine");
  EXPECT_EQ(engineLines, 1) << run.out;
}

// Outside services that fail, and a region given by hand, cost the agent
// nothing it cannot do without: warnings or fewer lines, never exit 1.
TEST_F(CheckCommand, OptionalServicesOnlyWarn) {
  Env env = healthy();
  env["AGENT_PUBLIC_IP_URL"] = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/ip";
  env["AGENT_REGION"] = "sa-east";
  const CheckRun run = check(env);
  ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.report["overall"], "warning");
  EXPECT_EQ(run.named("warning"), std::set<std::string>{"public_ip"}) << run.out;
  EXPECT_NE(run.line("public_ip")["hint"], "");
  EXPECT_EQ(run.line("geo")["status"], "ok") << run.out;
  EXPECT_TRUE(run.line("geo_1").is_null()) << run.out;
  for (const std::string& r : requests()) EXPECT_EQ(r.find("/geo/"), std::string::npos) << r;
}

}  // namespace
}  // namespace tarvok
