// The self-update installer and the "update_agent" action against a local
// download server and a stand-in systemd-run placed first on PATH, with the
// update workspace in a scratch tree.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "commands/dispatcher.h"
#include "support/agent_process.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/log_capture.h"
#include "support/minisign.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "support/tls_ca.h"
#include "update/self_update.h"
#include "update/signature.h"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::LogCapture;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The executable at `path` padded with zeros to `size` bytes (an ELF runs
// with data after it).
std::string padded(const std::string& path, size_t size) {
  std::string s = readFile(path);
  if (s.size() < size) s.resize(size, '\0');
  return s;
}

// A build for this host of `size` bytes: the stand-in, which answers
// --version as the agent does (TARVOK_STAND_IN_VERSION, 1.3.0 by default).
std::string elf(size_t size) {
  return padded(TARVOK_UPDATE_STAND_IN, size);
}

// The same build, marked as one for another machine (aarch64, or x86-64 on
// an aarch64 host) in its ELF header.
std::string foreignElf(size_t size) {
  std::string s = elf(size);
  const bool onArm = s[18] == static_cast<char>(183);
  s[18] = static_cast<char>(onArm ? 62 : 183);
  s[19] = 0;
  return s;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttp();
    placesEnv_.set("STATE_DIRECTORY", places_.stateDir).set("RUNTIME_DIRECTORY", places_.runDir);
    server_.server().Get("/agent", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(body_, "application/octet-stream");
    });
    server_.server().Get("/agent.minisig", [this](const httplib::Request&, httplib::Response& res) {
      ++signatureFetches_;
      if (signature_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(signature_, "text/plain");
    });
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/agent");
      res.set_content("moved", "text/plain");
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    server_.start();
    // A stand-in for systemd-run: records its arguments one per line, says
    // something on both streams and exits with the status in its name.
    for (const int status : {0, 1}) {
      const std::string dir = tree_.path() + "/bin" + std::to_string(status);
      fs::create_directories(dir);
      tree_.write("bin" + std::to_string(status) + "/systemd-run",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + argsFile() +
                      "; done\necho scheduled; echo 'unit busy' >&2\nexit " +
                      std::to_string(status) + "\n");
      fs::permissions(dir + "/systemd-run", fs::perms(0755));
    }
    fs::create_directories(tree_.path() + "/empty");
  }
  void removeInstallerFiles() const {
    ::unlink(download_.c_str());
    ::unlink(script_.c_str());
  }

  std::string argsFile() const { return tree_.path() + "/args"; }
  // PATH with the stand-in that exits with `status` first.
  std::string pathWith(int status) const {
    return tree_.path() + "/bin" + std::to_string(status) + ":/usr/bin:/bin";
  }
  std::string url(const std::string& path = "/agent") const { return server_.baseURL() + path; }

  testing::TempTree tree_;
  // Used by the installer through the environment, as systemd sets it.
  const UpdatePlaces places_{.stateDir = tree_ / "state", .runDir = tree_ / "run"};
  const std::string download_ = places_.downloadFile();
  const std::string script_ = places_.scriptFile();
  EnvGuard placesEnv_;
  testing::TestServer server_;
  std::string body_ = elf(2 << 20);
  std::atomic<int> downloads_{0};
  // Served at /agent.minisig; empty: 404.
  std::string signature_;
  std::atomic<int> signatureFetches_{0};
};

TEST_F(SelfUpdate, FailuresReportTheirStepAndLeaveTheRightFiles) {
  struct Case {
    std::string name, body, path;
    int systemdRunStatus;  // -1: no systemd-run on PATH
    std::string error;
    bool downloadLeft, scriptLeft;
    const char* standIn = nullptr;  // what the stand-in build answers; nullptr: the default
  };
  const std::string script(2 << 20, 'x');
  const std::vector<Case> cases{
      {"one byte short", elf((1 << 20) - 1), "/agent", 1,
       "download inválido (1048575 bytes, err=<nil>)", false, false},
      {"empty", "", "/agent", 1, "download inválido (0 bytes, err=<nil>)", false, false},
      {"not found", body_, "/missing", 1, "HTTP 404 ao baixar", false, false},
      {"shell script", "#!/bin/sh\n" + script, "/agent", 1, "download não é um binário ELF válido",
       false, false},
      {"another architecture", foreignElf(2 << 20), "/agent", 1,
       foreignElf(64)[18] == static_cast<char>(183)
           ? "download é um executável para outra arquitetura (aarch64; este host: x86-64)"
           : "download é um executável para outra arquitetura (x86-64; este host: aarch64)",
       false, false},
      {"fails at once", padded("/bin/false", 2 << 20), "/agent", 1,
       "download não roda neste host (--version: exit status 1)", false, false},
      {"answers, but not as the agent", elf(2 << 20), "/agent", 1,
       "download não roda neste host (--version: saída inesperada: \"another-program 1.0\")", false,
       false, "-"},
      {"no systemd-run", body_, "/agent", -1,
       "falha ao agendar update via systemd-run: exec: \"systemd-run\": executable file not found "
       "in $PATH ()",
       true, true},
      {"systemd-run fails", body_, "/agent", 1,
       "falha ao agendar update via systemd-run: exit status 1 (scheduled\nunit busy\n)", true,
       true},
      {"exactly 1 MiB passes the size check", elf(1 << 20), "/agent", 1,
       "falha ao agendar update via systemd-run: exit status 1 (scheduled\nunit busy\n)", true,
       true},
      {"redirected, only the final body is kept", elf(1 << 20), "/moved", 1,
       "falha ao agendar update via systemd-run: exit status 1 (scheduled\nunit busy\n)", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeInstallerFiles();
    body_ = c.body;
    EnvGuard env;
    env.set("PATH",
            c.systemdRunStatus < 0 ? tree_.path() + "/empty" : pathWith(c.systemdRunStatus));
    if (c.standIn != nullptr) env.set("TARVOK_STAND_IN_VERSION", c.standIn);
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(c.path), "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(exists(download_), c.downloadLeft);
    EXPECT_EQ(exists(script_), c.scriptLeft);
    if (c.downloadLeft) {
      EXPECT_EQ(modeOf(download_) & 07777, 0755u);
      EXPECT_EQ(readFile(download_), c.body);
    }
  }
}

TEST_F(SelfUpdate, TransportErrorIsReported) {
  const Status st =
      applySelfUpdateTo("/opt/agent/bin/agent", places_, "http://127.0.0.1:1/agent", "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("falha ao baixar: Get \"http://127.0.0.1:1/agent\": "))
      << st.error().message;
  EXPECT_FALSE(exists(download_));
}

// The whole way: the process ends with status 0 after scheduling the unit,
// which got exactly its five arguments and the script for the given target.
// (A process of its own: forking this threaded one is not safe.)
TEST_F(SelfUpdate, SuccessSchedulesTheScriptAndEndsTheProcess) {
  testing::AgentProcess child(
      TARVOK_SELF_UPDATE_CHILD,
      {"PATH=" + pathWith(0), "TARVOK_TEST_EXE=/opt/agent/bin/agent", "TARVOK_TEST_URL=" + url(),
       "TARVOK_TEST_VERSION=1.3.0", "TARVOK_STAND_IN_VERSION=1.3.1", "AGENT_UPDATE_WATCH=2m",
       "STATE_DIRECTORY=" + places_.stateDir, "RUNTIME_DIRECTORY=" + places_.runDir});
  const auto status = child.waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << child.output();
  ASSERT_TRUE(WIFEXITED(*status)) << child.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << child.output();

  // --collect: a unit that failed (a rollback) never blocks the next one.
  EXPECT_EQ(readFile(argsFile()),
            "--unit=tarvok-agent-update\n--collect\n--description=Tarvok agent auto-update\n-q\n"
            "/bin/sh\n" +
                script_ + "\n");
  // The version the script waits for is the build's own, not the announced.
  EXPECT_EQ(readFile(script_), updateScriptText({.exe = "/opt/agent/bin/agent",
                                                 .places = places_,
                                                 .version = "1.3.1",
                                                 .offered = "1.3.0",
                                                 .watch = std::chrono::seconds(120)}));
  EXPECT_EQ(
      modeOf(script_) & 0777, 0755u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(readFile(download_), body_);
}

TEST(UpdateScript, PathsAreAlwaysOneShellWord) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/local/bin/tarvok-agent", "/usr/local/bin/tarvok-agent"},
      {"/opt/a_b/c+d-1.2/agent", "/opt/a_b/c+d-1.2/agent"},
      {"/opt/my agent/bin/agent", "'/opt/my agent/bin/agent'"},
      {"/opt/x;rm -rf /", "'/opt/x;rm -rf /'"},
      {"/opt/$(reboot)/a", "'/opt/$(reboot)/a'"},
      {"/opt/it's/a", "'/opt/it'\\''s/a'"},
  };
  for (const auto& [path, word] : cases) {
    const std::string text = updateScriptText({.exe = path,
                                               .places = {.stateDir = path, .runDir = path},
                                               .version = "1.3.0",
                                               .offered = "",
                                               .watch = std::chrono::seconds(180)});
    EXPECT_NE(text.find("\nexe=" + word + "\n"), std::string::npos) << text;
    const std::string marker =
        word.ends_with('\'') ? word.substr(0, word.size() - 1) + "/healthy'" : word + "/healthy";
    EXPECT_NE(text.find("\nmarker=" + marker + "\n"), std::string::npos) << text;
  }
}

// A link left at either path in the workspace is replaced, never followed:
// its target keeps its content.
TEST_F(SelfUpdate, LinksInTheWorkspaceAreNotFollowed) {
  tree_.write("victim-a", "keep a");
  tree_.write("victim-b", "keep b");
  fs::create_directories(places_.workspace());
  fs::permissions(places_.workspace(), fs::perms(0700));
  ASSERT_EQ(::symlink((tree_.path() + "/victim-a").c_str(), download_.c_str()), 0);
  ASSERT_EQ(::symlink((tree_.path() + "/victim-b").c_str(), script_.c_str()), 0);
  EnvGuard env;
  env.set("PATH", pathWith(1));
  const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(readFile(tree_.path() + "/victim-a"), "keep a");
  EXPECT_EQ(readFile(tree_.path() + "/victim-b"), "keep b");
  EXPECT_TRUE(S_ISREG(modeOf(download_)));
  EXPECT_TRUE(S_ISREG(modeOf(script_)));
  EXPECT_EQ(readFile(download_), body_);
}

// The workspace is root's alone: one that another user could write to, or
// that leads elsewhere, is refused before anything is downloaded.
TEST_F(SelfUpdate, AWorkspaceOthersCouldTouchIsRefused) {
  const std::string ws = places_.workspace();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string path, why;
  };
  const std::vector<Case> cases{
      {"a link to a directory",
       [&] {
         fs::create_directories(tree_ / "elsewhere");
         fs::permissions(tree_ / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(tree_ / "elsewhere", ws);
       },
       ws, "não é um diretório"},
      {"owned by another user",
       [&] {
         fs::create_directory(ws);
         ASSERT_EQ(::chown(ws.c_str(), 65534, 65534), 0);
       },
       ws, "pertence ao uid 65534"},
      {"writable by its group",
       [&] {
         fs::create_directory(ws);
         fs::permissions(ws, fs::perms(0770));
       },
       ws, "gravável por grupo ou outros"},
      {"inside a directory anyone may write",
       [&] {
         fs::permissions(places_.stateDir, fs::perms(01777));
         fs::create_directory(ws);
         fs::permissions(ws, fs::perms(0700));
       },
       places_.stateDir, "gravável por grupo ou outros"},
  };
  EnvGuard env;
  env.set("PATH", pathWith(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(places_.stateDir);
    fs::create_directories(places_.stateDir);
    fs::permissions(places_.stateDir, fs::perms(0755));
    c.make();
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "falha ao criar arquivo: diretório de atualização recusado: " +
                                      c.path + " (" + c.why + ")");
    EXPECT_EQ(downloads_.load(), 0);
  }
  EXPECT_TRUE(fs::is_empty(tree_ / "elsewhere"));

  // Missing, it is made for root alone; an existing private one is used.
  fs::remove_all(places_.stateDir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
    EXPECT_TRUE(st.error().message.starts_with("falha ao agendar update via systemd-run"))
        << st.error().message;
    EXPECT_EQ(modeOf(ws) & 07777, 0700u);
    EXPECT_EQ(readFile(download_), body_);
  }
}

TEST_F(SelfUpdate, DigestWhenGivenMustMatch) {
  EnvGuard env;
  env.set("PATH", pathWith(1));
  const std::string right = sha256Hex(body_);
  const std::string wrong = sha256Hex("something else");

  Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), wrong);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "download com sha256 diferente (esperado " + wrong + ", recebido " + right + ")");
  EXPECT_FALSE(exists(download_));
  EXPECT_FALSE(exists(script_));

  st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "not-a-digest");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "sha256 esperado inválido: not-a-digest");

  // Upper-case hex is the same digest; the installer goes on to scheduling.
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), upper);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("falha ao agendar update via systemd-run"));
  EXPECT_EQ(readFile(download_), body_);
}

TEST_F(SelfUpdate, PasswordInTheURLIsNotLogged) {
  LogCapture log;
  const std::string withPassword =
      "http://user:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/missing";
  (void)applySelfUpdateTo("/opt/agent/bin/agent", places_, withPassword, "");
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "[Update] Nova versão disponível. Baixando de http://user:xxxxx@127.0.0.1:" +
                         std::to_string(server_.port()) + "/missing");
}

// Two callers at once: the second waits for the first, so the download
// server never sees two downloads in flight.
TEST_F(SelfUpdate, InstallationsRunOneAtATime) {
  std::atomic<int> inFlight{0}, most{0};
  testing::TestServer slow;
  slow.server().Get("/agent", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inFlight;
    res.status = 503;
  });
  slow.start();
  std::vector<std::thread> callers;
  std::vector<std::string> errors(2);
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      errors[i] = applySelfUpdateTo("/opt/agent/bin/agent", places_, slow.baseURL() + "/agent", "")
                      .error()
                      .message;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(errors[0], "HTTP 503 ao baixar");
  EXPECT_EQ(errors[1], "HTTP 503 ao baixar");
}

CommandResponse runUpdateAgent(std::optional<std::map<std::string, std::string>> args) {
  return testing::runCommand("update_agent", "", std::move(args), "c-9");
}

TEST_F(SelfUpdate, ActionAnswersWhenNothingNewerIsOffered) {
  for (const std::string offered : {"1.2.0", "1.1.9", "v1.2.0"}) {
    const CommandResponse r = runUpdateAgent(
        std::map<std::string, std::string>{{"latest_version", offered}, {"download_url", url()}});
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.CommandID, "c-9");
    EXPECT_EQ(r.Output, "Ja esta na versao 1.2.0 (latest " + offered + ")");
    EXPECT_EQ(r.Error, "");
  }
  EXPECT_EQ(downloads_.load(), 0);
}

TEST_F(SelfUpdate, ActionInstallsFromTheDefaultURLWithoutArgs) {
  EnvGuard env;
  env.set("AGENT_DOWNLOAD_URL", url()).set("PATH", pathWith(1));
  const CommandResponse r = runUpdateAgent(std::nullopt);
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Error,
            "Falha no update: falha ao agendar update via systemd-run: exit status 1 "
            "(scheduled\nunit busy\n)");
}

TEST_F(SelfUpdate, ActionInstallsANewerVersionAndChecksItsDigest) {
  EnvGuard env;
  env.set("PATH", pathWith(1));
  const CommandResponse r = runUpdateAgent(std::map<std::string, std::string>{
      {"latest_version", "1.3.0"}, {"download_url", url()}, {"sha256", sha256Hex("other")}});
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Falha no update: download com sha256 diferente")) << r.Error;
  EXPECT_FALSE(exists(download_));
}

// With an update key set, the build and its signature file.
class SignedUpdate : public SelfUpdate {
 protected:
  void SetUp() override {
    SelfUpdate::SetUp();
    key_ = testing::makeSigningKey(tree_.path(), "ops");
    env_.set("AGENT_UPDATE_PUBKEY", key_.keyLine).set("PATH", pathWith(1));
  }
  // `content` signed with `key` by minisign.
  std::string signatureOf(const std::string& content, const testing::SigningKey& key,
                          bool legacy = false) {
    tree_.write("signed", content);
    return testing::signFile(key, tree_ / "signed", legacy);
  }
  std::string keyId(const testing::SigningKey& key) {
    return signingKeyIdText(parseUpdateKey(key.keyLine)->id);
  }

  testing::SigningKey key_;
  EnvGuard env_;
};

TEST_F(SignedUpdate, GoodSignatureLetsTheBuildThrough) {
  struct Case {
    std::string name, keyText;
    bool legacy;
  };
  for (const Case& c : {Case{"prehashed, key line", key_.keyLine, false},
                        Case{"legacy, whole key file", key_.pubText, true}}) {
    SCOPED_TRACE(c.name);
    removeInstallerFiles();
    env_.set("AGENT_UPDATE_PUBKEY", c.keyText);
    signature_ = signatureOf(body_, key_, c.legacy);
    LogCapture log;
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), sha256Hex(body_));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message.starts_with("falha ao agendar update via systemd-run"))
        << st.error().message;
    EXPECT_EQ(readFile(download_), body_);
    EXPECT_THAT(log.messages(),
                ::testing::Contains("[Update] Assinatura do download conferida (chave " +
                                    keyId(key_) + "): tarvok-agent build"));
  }
}

TEST_F(SignedUpdate, BadOrMissingSignatureInstallsNothing) {
  const testing::SigningKey other = testing::makeSigningKey(tree_.path(), "other");
  const std::string sigURL = url("/agent.minisig");
  struct Case {
    std::string name, signature, error;
    int downloads;
  };
  const std::vector<Case> cases{
      {"missing: the build is not even fetched", "", "HTTP 404 ao baixar assinatura de " + sigURL,
       0},
      {"too large", std::string(64 * 1024 + 1, 'x'),
       "falha ao baixar assinatura: Get \"" + sigURL + "\": reply larger than 65536 bytes", 0},
      {"malformed", "<html>not here</html>",
       "assinatura do download inválida: esperadas 4 linhas, recebidas 1", 1},
      {"another key", signatureOf(body_, other),
       "assinatura do download inválida: assinada com a chave " + keyId(other) +
           ", esperada a chave " + keyId(key_),
       1},
      {"another build", signatureOf(elf(2 << 20) + "x", key_),
       "assinatura do download inválida: a assinatura não confere com o arquivo (chave " +
           keyId(key_) + ")",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeInstallerFiles();
    downloads_ = 0;
    signature_ = c.signature;
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(downloads_.load(), c.downloads);
    EXPECT_FALSE(exists(download_));
    EXPECT_FALSE(exists(script_));
  }
  EXPECT_FALSE(exists(argsFile()));

  // The same through the command.
  signature_ = signatureOf(body_, other);
  const CommandResponse r = runUpdateAgent(
      std::map<std::string, std::string>{{"latest_version", "1.3.0"}, {"download_url", url()}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("Falha no update: assinatura do download inválida: assinada"))
      << r.Error;
}

TEST_F(SignedUpdate, KeySetting) {
  // A key that cannot be read stops the installation before any fetch and
  // names the setting.
  env_.set("AGENT_UPDATE_PUBKEY", key_.keyLine.substr(1));
  Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "chave pública de update inválida (AGENT_UPDATE_PUBKEY): a linha da chave não é "
            "base64 de 42 bytes");
  EXPECT_EQ(signatureFetches_.load() + downloads_.load(), 0);

  // Empty, in a build without a key of its own: no signature is asked for.
  env_.set("AGENT_UPDATE_PUBKEY", "");
  st = applySelfUpdateTo("/opt/agent/bin/agent", places_, url(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("falha ao agendar update via systemd-run"))
      << st.error().message;
  EXPECT_EQ(signatureFetches_.load(), 0);
  EXPECT_EQ(downloads_.load(), 1);
}

// The signature is fetched under the download's transport rules: from an
// https download, a redirect to plain http is refused.
TEST_F(SignedUpdate, SignatureRedirectToPlainHttpIsRefused) {
  signature_ = signatureOf(body_, key_);
  const auto& ca = testing::testCA();
  testing::TestServer tls(ca.certFile, ca.keyFile);
  tls.server().Get("/agent", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(body_, "application/octet-stream");
  });
  tls.server().Get("/agent.minisig", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(url("/agent.minisig"));
  });
  tls.start();
  env_.set("SSL_CERT_FILE", ca.caFile);
  const Status st =
      applySelfUpdateTo("/opt/agent/bin/agent", places_, tls.baseURL() + "/agent", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "falha ao baixar assinatura: Get \"" + url("/agent.minisig") +
                                    "\": redirect from https to http refused");
  EXPECT_EQ(signatureFetches_.load(), 0);
  EXPECT_FALSE(exists(download_));
}

// A body without end is cut off at its limit as it arrives, the build's as
// much as the signature's, and leaves nothing behind.
TEST_F(SignedUpdate, EndlessBodiesStopAtTheirLimit) {
  struct Case {
    std::string name;
    bool withKey;
    std::string endlessPath, error;
    size_t limit;
  };
  const std::vector<Case> cases{
      {"build", false, "/agent",
       "falha ao baixar: Get \"{url}/agent\": reply larger than 268435456 bytes",
       size_t{256} << 20},
      {"signature", true, "/agent.minisig",
       "falha ao baixar assinatura: Get \"{url}/agent.minisig\": reply larger than 65536 bytes",
       64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeInstallerFiles();
    if (c.withKey) {
      env_.set("AGENT_UPDATE_PUBKEY", key_.keyLine);
    } else {
      env_.unset("AGENT_UPDATE_PUBKEY");
    }
    std::atomic<int> builds{0};
    testing::RawPeer peer([&](const testing::RawRequest& req, int) -> testing::PeerScript {
      if (req.target == "/agent") ++builds;
      if (req.target != c.endlessPath) return {testing::writeBytes(testing::wholeReply(404, ""))};
      return {testing::writeBytes(
                  testing::replyHead(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                  testing::chunk(elf(64 << 10))),
              testing::endless(testing::chunk(std::string(64 << 10, 'x')), size_t{1} << 30)};
    });
    const std::string base = peer.url("");
    const Status st = applySelfUpdateTo("/opt/agent/bin/agent", places_, base + "/agent", "");
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    want.replace(want.find("{url}"), 5, base);
    EXPECT_EQ(st.error().message, want);
    EXPECT_EQ(builds.load(), c.withKey ? 0 : 1);
    EXPECT_FALSE(exists(download_));
    EXPECT_FALSE(exists(script_));
  }
}

TEST(SignatureURL, MinisigGoesOnThePath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://h.example/soft/tarvok-agent", "https://h.example/soft/tarvok-agent.minisig"},
      {"https://h.example/agent?token=abc&v=2", "https://h.example/agent.minisig?token=abc&v=2"},
      {"https://u:p@h.example:8443/a#top", "https://u:p@h.example:8443/a.minisig#top"},
      {"https://h.example/a?next=/b#c", "https://h.example/a.minisig?next=/b#c"},
  };
  for (const auto& [download, signature] : cases) EXPECT_EQ(signatureURL(download), signature);
}

TEST(DefaultDownloadURL, BuildDefaultUnlessSet) {
  EnvGuard env;
  env.unset("AGENT_DOWNLOAD_URL");
  EXPECT_TRUE(defaultDownloadURL().starts_with("https://"));
  EXPECT_TRUE(defaultDownloadURL().ends_with("/soft/tarvok-agent"));
  env.set("AGENT_DOWNLOAD_URL", "http://mirror.local/x");
  EXPECT_EQ(defaultDownloadURL(), "http://mirror.local/x");
}

}  // namespace
}  // namespace tarvok
