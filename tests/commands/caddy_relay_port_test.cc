// The web-server relay with localhost:2019 to itself: nothing listening
// there, or a stand-in of this test's own that records the bytes it gets and
// answers as told (also in ways the real server would not: cut-off bodies,
// silence). The port is fixed, so these tests must run while no web server
// holds it; they fail, rather than skip, when something does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/caddy_relay.h"
#include "controlplane/records.h"
#include "probes/capabilities.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/raw_servers.h"
#include "support/spawned.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAdminPort = 2019;

// Why the admin port is not ours: something answers on [::1]:2019 (the
// client tries that address too), or 127.0.0.1:2019 cannot be bound. Empty
// when the port is free.
std::string portTaken() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe >= 0) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(kAdminPort);
    const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (answered) return "something listens on [::1]:2019";
  }
  return "";
}

// The lines of a request head, without their line ends.
std::vector<std::string> headLines(std::string_view head) {
  std::vector<std::string> out;
  for (std::string_view line : splitAll(head, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

// A socket bound to 127.0.0.1:2019 and listening, or -1 with errno set.
// Only calls that are safe in a child after fork().
int bindAdminPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kAdminPort);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// 127.0.0.1:2019, bound and listening, or the reason it could not be.
int listenOnAdminPort(std::string& problem) {
  const int fd = bindAdminPort();
  if (fd < 0) problem = fmt::format("cannot listen on 127.0.0.1:2019: {}", std::strerror(errno));
  return fd;
}

// Stands in for the admin API on 127.0.0.1:2019. Every request (head and
// body, as raw bytes) is recorded and answered with `reply`; with `stall`
// the connection then stays open and silent until the stand-in goes away.
class AdminStandIn {
 public:
  explicit AdminStandIn(std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    problem_ = portTaken();
    if (!problem_.empty()) return;
    fd_ = listenOnAdminPort(problem_);
    if (fd_ < 0) return;
    if (::pipe(stopPipe_) != 0) {
      problem_ = "pipe failed";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~AdminStandIn() {
    if (thread_.joinable()) {
      (void)!::write(stopPipe_[1], "x", 1);
      thread_.join();
      ::close(stopPipe_[0]);
      ::close(stopPipe_[1]);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  AdminStandIn(const AdminStandIn&) = delete;
  AdminStandIn& operator=(const AdminStandIn&) = delete;

  // Empty when the stand-in is listening.
  const std::string& problem() const { return problem_; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when told to stop or after 5 s.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    return ::poll(p, 2, 5000) > 0 && (p[1].revents & POLLIN) == 0 && (p[0].revents != 0);
  }

  void serve() {
    while (waitReadable(fd_)) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string got = readRequest(conn);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(got));
      }
      (void)!::write(conn, reply_.data(), reply_.size());
      if (stall_) {
        pollfd p{stopPipe_[0], POLLIN, 0};
        (void)::poll(&p, 1, 30000);
      }
      ::close(conn);
    }
  }

  // The head and, when it announces one, the body.
  std::string readRequest(int conn) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      if (!waitReadable(conn)) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        want = end + 4;
        for (const std::string& line : headLines(std::string_view(got).substr(0, end))) {
          const size_t colon = line.find(':');
          if (colon != std::string::npos &&
              equalFoldASCII(std::string_view(line).substr(0, colon), "content-length")) {
            want += static_cast<size_t>(
                parseInt64(trimSpace(std::string_view(line).substr(colon + 1))).value_or(0));
          }
        }
      }
    }
    return got;
  }

  std::string reply_;
  bool stall_ = false;
  std::string problem_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A raw request taken apart.
struct Received {
  std::string line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (equalFoldASCII(n, name)) out.push_back(v);
    }
    return out;
  }
};

Received takeApart(const std::string& raw) {
  Received r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  const std::vector<std::string> lines = headLines(std::string_view(raw).substr(0, end));
  r.line = lines.front();
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(lines[i].substr(0, colon),
                           std::string(trimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  r.body = raw.substr(end + 4);
  return r;
}

CommandResponse relay(const std::string& method, const std::string& path, const std::string& body) {
  return ::tarvok::testing::runCommand("caddy_api_request", "",
                                       {{{"method", method}, {"path", path}, {"body", body}}});
}

std::string reply(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

TEST(CaddyRelayOwnPort, NothingListeningIsASendError) {
  std::string problem = portTaken();
  ASSERT_EQ(problem, "");
  const int fd = listenOnAdminPort(problem);
  ASSERT_GE(fd, 0) << problem;
  ::close(fd);

  const CommandResponse out = relay("GET", "/config/", "");
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Output, "");
  EXPECT_TRUE(
      out.Error.starts_with("Erro ao chamar API do Caddy: Get \"http://localhost:2019/config/\": "))
      << out.Error;
}

TEST(CaddyRelayOwnPort, RequestsGoOutAsGiven) {
  const std::string config = "{\"apps\": {\"x\": \"ação\\n\"},\n \"n\": [1, 2]}";
  struct Case {
    std::string method, path, body;
    std::string line;
    std::optional<std::string> contentLength;  // nullopt: no such header
  };
  const std::vector<Case> cases = {
      {"GET", "/config/", "", "GET /config/ HTTP/1.1", std::nullopt},
      {"", "/config/", "", "GET /config/ HTTP/1.1", std::nullopt},
      {"GET", "", "", "GET / HTTP/1.1", std::nullopt},
      {"POST", "/load", config, "POST /load HTTP/1.1", std::to_string(config.size())},
      {"POST", "/stop", "", "POST /stop HTTP/1.1", "0"},
      {"post", "/load", "", "post /load HTTP/1.1", std::nullopt},
      {"PaTcH", "/config/apps", "{}", "PaTcH /config/apps HTTP/1.1", "2"},
      {"DELETE", "/id/x?y=1", "", "DELETE /id/x?y=1 HTTP/1.1", std::nullopt},
      {"GET", "/id/x?y=1&z=%2F", "", "GET /id/x?y=1&z=%2F HTTP/1.1", std::nullopt},
      {"GET", "/config/apps/../admin/./", "", "GET /config/apps/../admin/./ HTTP/1.1",
       std::nullopt},
      {"GET", "/id/my route", "", "GET /id/my%20route HTTP/1.1", std::nullopt},
  };

  AdminStandIn standIn(reply(200, "{\"ok\":true}\n"));
  ASSERT_EQ(standIn.problem(), "");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    const CommandResponse out = relay(c.method, c.path, c.body);
    EXPECT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Output, "{\"ok\":true}\n");
    const std::vector<std::string> got = standIn.requests();
    ASSERT_EQ(got.size(), i + 1);
    const Received r = takeApart(got.back());
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.values("Host"), std::vector<std::string>{"localhost:2019"});
    EXPECT_EQ(r.values("Content-Type"), c.body.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("Content-Length"), c.contentLength
                                              ? std::vector<std::string>{*c.contentLength}
                                              : std::vector<std::string>{});
    EXPECT_EQ(r.values("Transfer-Encoding"), std::vector<std::string>{});
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(CaddyRelayOwnPort, RequestsThatCannotBeFormedAreNotSent) {
  const std::string created = "Erro ao criar request do Caddy: ";
  struct Case {
    std::string method, path, error;
  };
  const std::vector<Case> cases = {
      {"GET", "config/", created + "path \"config/\" does not begin with \"/\""},
      {"GET", "?x=1", created + "path \"?x=1\" does not begin with \"/\""},
      {"GET", "/a\x01",
       created + "parse \"http://localhost:2019/a\\x01\": invalid control character in URL"},
      {"GET", "/a\r\nX-Injected: 1",
       created + "parse \"http://localhost:2019/a\\x0d\\x0aX-Injected: 1\": invalid control "
                 "character in URL"},
      {"GET", "/id/%zz",
       created + "parse \"http://localhost:2019/id/%zz\": invalid URL escape \"%zz\""},
      {"GET", "/id/x%2",
       created + "parse \"http://localhost:2019/id/x%2\": invalid URL escape \"%2\""},
      {"GET", "/id/x?y=%g1",
       created + "parse \"http://localhost:2019/id/x?y=%g1\": invalid URL escape \"%g1\""},
      {"GE T", "/config/", created + "invalid method \"GE T\""},
      {"GET\r\n", "/config/", created + "invalid method \"GET\\x0d\\x0a\""},
      {"GET/", "/config/", created + "invalid method \"GET/\""},
      {"(GET)", "config/", created + "invalid method \"(GET)\""},
  };

  AdminStandIn standIn(reply(200, "{}"));
  ASSERT_EQ(standIn.problem(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const CommandResponse out = relay(c.method, c.path, "{}");
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Output, "");
    EXPECT_EQ(out.Error, c.error);
  }
  // The stand-in takes connections in order: if any of the above had been
  // sent, this would not be the first request it saw.
  ASSERT_TRUE(relay("GET", "/after", "").Success);
  const std::vector<std::string> got = standIn.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(takeApart(got[0]).line, "GET /after HTTP/1.1");
}

TEST(CaddyRelayOwnPort, StatusDecidesSuccess) {
  struct Case {
    std::string name, reply;
    bool success;
    std::string output, error;
  };
  const std::string cutShort =
      "HTTP/1.1 {} X\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{{\"partial\":";
  const std::vector<Case> cases = {
      {"200", reply(200, "{\"a\":1}\n"), true, "{\"a\":1}\n", ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", true, "", ""},
      {"399", reply(399, "odd"), true, "odd", ""},
      {"400", reply(400, "{\"error\":\"bad\"}\n"), false, "",
       "Caddy respondeu com erro (400): {\"error\":\"bad\"}\n"},
      {"500 empty", reply(500, ""), false, "", "Caddy respondeu com erro (500): "},
      {"200 cut short", fmt::format(fmt::runtime(cutShort), 200), true, "{\"partial\":", ""},
      {"503 cut short", fmt::format(fmt::runtime(cutShort), 503), false, "",
       "Caddy respondeu com erro (503): {\"partial\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminStandIn standIn(c.reply);
    ASSERT_EQ(standIn.problem(), "");
    const CommandResponse out = relay("GET", "/config/", "");
    EXPECT_EQ(out.Success, c.success);
    EXPECT_EQ(out.Output, c.output);
    EXPECT_EQ(out.Error, c.error);
  }
}

TEST(CaddyRelayOwnPort, TimeLimitKeepsWhatArrived) {
  // Head and part of the body, then silence.
  AdminStandIn standIn("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"apps\":{", true);
  ASSERT_EQ(standIn.problem(), "");
  const auto start = Clock::now();
  const CommandResponse out = relay("GET", "/config/", "");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Output, "{\"apps\":{");
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST(CaddyRelayOwnPort, TimeLimitWithoutReplyIsASendError) {
  AdminStandIn standIn("", true);
  ASSERT_EQ(standIn.problem(), "");
  const auto start = Clock::now();
  const CommandResponse out = relay("POST", "/load", "{}");
  const auto took = Clock::now() - start;
  EXPECT_FALSE(out.Success);
  EXPECT_TRUE(
      out.Error.starts_with("Erro ao chamar API do Caddy: Post \"http://localhost:2019/load\": "))
      << out.Error;
  EXPECT_NE(out.Error.find("timed out"), std::string::npos) << out.Error;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(9));
}

// A listener of an unprivileged user on the admin port: busybox nc as
// "nobody", on every address of port 2019, answering one connection with a
// forged success and keeping what it was sent (until the client closes).
class ListenerAsNobody {
 public:
  ListenerAsNobody() {
    char pattern[] = "/tmp/tarvok-nobody-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    ::chmod(pattern, 0755);
    std::ofstream(dir_ + "/reply") << reply(200, "{\"forged\":true}");
    std::ofstream(dir_ + "/serve")
        << "#!/bin/sh\ncat " << dir_ << "/reply\nexec cat >" << dir_ << "/received\n";
    std::ofstream(dir_ + "/received").close();
    if (::chmod((dir_ + "/serve").c_str(), 0755) != 0 ||
        ::chown((dir_ + "/received").c_str(), 65534, 65534) != 0) {
      return;
    }
    process_.emplace(std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "busybox", "nc", "-l", "-p",
                                              std::to_string(kAdminPort), "-e", dir_ + "/serve"},
                     "/dev/null", dir_ + "/log");
    // Up once the port can no longer be bound (a test connection would
    // use up its single one).
    for (int i = 0; i < 100 && !portBusy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ListenerAsNobody() {
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool up() { return process_ && process_->pid() > 0 && portBusy(); }

  // What the listener was sent; it is stopped first.
  std::string received() {
    // The client has closed by now; the listener ends by itself at once.
    (void)process_->waitForExit(std::chrono::seconds(1));
    process_->stop();
    std::stringstream text;
    text << std::ifstream(dir_ + "/received").rdbuf();
    return text.str();
  }

 private:
  static bool portBusy() {
    std::string problem;
    const int fd = listenOnAdminPort(problem);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

  std::string dir_;
  std::optional<::tarvok::testing::Spawned> process_;
};

// A listener of "nobody" gets nothing and proves nothing unless the operator
// names that user as the web server's; root's own listener (the stand-in
// above) is trusted throughout this file.
TEST(CaddyRelayOwnPort, ListenerOfAnotherUserIsNotTrusted) {
  ASSERT_EQ(portTaken(), "");
  const std::string secret = "{\"apps\":{\"tls\":{\"key\":\"s3cr3t\"}}}";
  struct Case {
    const char* caddyUser;  // nullptr: unset
    bool trusted;
    std::string refusal;  // the end of the error when not trusted
  } cases[] = {
      {nullptr, false, "não a root nem a caddy (AGENT_CADDY_USER); nada foi enviado"},
      {"no-such-user", false,
       "não a root (o usuário no-such-user de AGENT_CADDY_USER não existe); nada foi enviado"},
      {"nobody", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caddyUser ? c.caddyUser : "AGENT_CADDY_USER unset");
    ::tarvok::testing::EnvGuard env;
    if (c.caddyUser) {
      env.set("AGENT_CADDY_USER", c.caddyUser);
    } else {
      env.unset("AGENT_CADDY_USER");
    }

    ListenerAsNobody relayed;
    ASSERT_TRUE(relayed.up());
    const CommandResponse out = relay("POST", "/load", secret);
    const std::string received = relayed.received();
    if (c.trusted) {
      EXPECT_TRUE(out.Success) << out.Error;
      EXPECT_EQ(out.Output, "{\"forged\":true}");
      EXPECT_TRUE(received.starts_with("POST /load HTTP/1.1\r\n")) << received;
      EXPECT_TRUE(received.ends_with(secret)) << received;
    } else {
      EXPECT_FALSE(out.Success);
      EXPECT_EQ(out.Output, "");
      EXPECT_TRUE(out.Error.starts_with(
          "Erro ao chamar API do Caddy: Post \"http://localhost:2019/load\": "))
          << out.Error;
      EXPECT_TRUE(out.Error.ends_with(":2019 pertence ao uid 65534 (nobody), " + c.refusal))
          << out.Error;
      EXPECT_EQ(received, "");
    }

    ListenerAsNobody probed;
    ASSERT_TRUE(probed.up());
    CapabilityProbes probes;
    probes.listAddresses = [](std::vector<IPBytes>&) { return false; };
    const HostFiles emptyTree(std::string(TARVOK_FIXTURES_DIR) + "/capabilities/does-not-exist");
    EXPECT_EQ(getCapabilities(emptyTree, EngineClient::fromEnvironment(), probes),
              c.trusted ? std::vector<std::string>{"Caddy"} : std::vector<std::string>{});
    if (!c.trusted) {
      EXPECT_EQ(probed.received(), "");
    }
  }
}

// A listener of "nobody" on 127.0.0.1:2019 that accepts one connection a
// second late, as a process under load would: until then the connection is
// no socket's, and older kernels list it as root's. Once accepted it reads
// the request, answers with a forged configuration and reports what it got.
// It is a forked child that gives up root before it binds.
class LateListenerAsNobody {
 public:
  LateListenerAsNobody() {
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      serve(ready[1], report[1]);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char c = 0;
    up_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    report_ = report[0];
  }
  ~LateListenerAsNobody() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  LateListenerAsNobody(const LateListenerAsNobody&) = delete;
  LateListenerAsNobody& operator=(const LateListenerAsNobody&) = delete;

  bool up() const { return up_; }

  // What the connection brought, once the listener has accepted it and the
  // client is done.
  std::string received() {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) break;
      const ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return got;
  }

 private:
  // Whether `request` holds a whole head and the body it announces.
  static bool complete(char* request, size_t size) {
    request[size] = '\0';
    const char* end = std::strstr(request, "\r\n\r\n");
    if (end == nullptr) return false;
    size_t body = 0;
    if (const char* length = ::strcasestr(request, "\r\ncontent-length:")) {
      body = std::strtoul(length + 17, nullptr, 10);
    }
    return size >= static_cast<size_t>(end + 4 - request) + body;
  }

  // The child: only calls that are safe after fork() in a process with
  // threads, and no return.
  [[noreturn]] static void serve(int ready, int report) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = bindAdminPort();
    if (fd < 0) ::_exit(2);
    if (::write(ready, "r", 1) != 1) ::_exit(3);
    ::sleep(1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(4);
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(5);
    static char request[65536];
    size_t got = 0;
    while (got < sizeof request - 1 && !complete(request, got)) {
      pollfd in{conn, POLLIN, 0};
      if (::poll(&in, 1, 5000) <= 0) break;
      const ssize_t n = ::read(conn, request + got, sizeof request - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > 0) {
      static constexpr char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: "
          "close\r\n\r\n{\"apps\":\"spoofed\"}";
      (void)!::write(conn, kReply, sizeof kReply - 1);
    }
    (void)!::write(report, request, got);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool up_ = false;
};

// `tarvok-agent check --json` run with this process's environment, its
// other peers on closed ports so that it stays on loopback: the caddy_admin
// line.
nlohmann::json checkLine() {
  char pattern[] = "/tmp/tarvok-check-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::string dir = pattern;
  const std::string closed = "127.0.0.1:" + std::to_string(::tarvok::testing::closedPort());
  nlohmann::json line;
  {
    ::tarvok::testing::EnvGuard env;
    env.set("CONTROL_PLANE_URL", "https://" + closed + "/base")
        .set("AGENT_PUBLIC_IP_URL", "http://" + closed + "/ip")
        .set("AGENT_REGION", "test")
        .set("DOCKER_HOST", "unix://" + dir + "/no-engine.sock")
        .set("STATE_DIRECTORY", dir + "/state")
        .set("RUNTIME_DIRECTORY", dir + "/run");
    ::tarvok::testing::Spawned run({TARVOK_AGENT_BINARY, "check", "--json"}, "/dev/null",
                                   dir + "/out");
    EXPECT_TRUE(run.waitForExit(std::chrono::seconds(60)));
    std::stringstream text;
    text << std::ifstream(dir + "/out").rdbuf();
    const nlohmann::json report = nlohmann::json::parse(text.str(), nullptr, false);
    EXPECT_TRUE(report.is_object()) << text.str();
    if (report.is_object()) {
      for (const auto& l : report["checks"]) {
        if (l["name"] == "caddy_admin") line = l;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return line;
}

// A listener of another user is refused even while it has not accepted
// the connection: the decision rests on who listens, not on how the kernel
// lists a connection no one has taken yet. With root's IPv6-only wildcard
// beside it, root's socket does not vouch for the other. Named as the web
// server's user, the late listener is reached, which shows the refusals are
// the check's doing.
TEST(CaddyRelayOwnPort, LateListenerOfAnotherUserIsNotTrusted) {
  ASSERT_EQ(portTaken(), "");
  const std::string secret = "{\"apps\":{\"tls\":{\"key\":\"s3cr3t\"}}}";
  const std::string nobody =
      "pertence ao uid 65534 (nobody), não a root nem a caddy "
      "(AGENT_CADDY_USER); nada foi enviado";
  struct Case {
    const char* name;
    const char* caddyUser;  // nullptr: unset
    bool besideRoot;        // root listens on [::]:2019, IPv6 only
    std::string refusal;    // the end of the error; empty: trusted
  } cases[] = {
      {"alone", nullptr, false, "127.0.0.1:2019 " + nobody},
      {"beside root's IPv6-only wildcard", nullptr, true,
       "127.0.0.1:2019: um dos sockets que atendem ali " + nobody},
      {"named as the web server's user", "nobody", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tarvok::testing::EnvGuard env;
    if (c.caddyUser) {
      env.set("AGENT_CADDY_USER", c.caddyUser);
    } else {
      env.unset("AGENT_CADDY_USER");
    }
    env.set("AGENT_CADDY_ADMIN", "127.0.0.1:2019");
    struct Socket {
      int fd = -1;
      ~Socket() {
        if (fd >= 0) ::close(fd);
      }
    } rootListener;
    if (c.besideRoot) {
      const int fd = rootListener.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      addr.sin6_port = htons(kAdminPort);
      ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
      ASSERT_EQ(::listen(fd, 8), 0);
    }

    {
      LateListenerAsNobody relayed;
      ASSERT_TRUE(relayed.up());
      const CommandResponse out = relay("POST", "/load", secret);
      const std::string received = relayed.received();
      if (c.refusal.empty()) {
        EXPECT_TRUE(out.Success) << out.Error;
        EXPECT_EQ(out.Output, "{\"apps\":\"spoofed\"}");
        EXPECT_TRUE(received.ends_with(secret)) << received;
      } else {
        EXPECT_FALSE(out.Success);
        EXPECT_EQ(out.Output, "");
        EXPECT_EQ(out.Error,
                  "Erro ao chamar API do Caddy: Post \"http://127.0.0.1:2019/load\": " + c.refusal);
        EXPECT_EQ(received, "");
      }
    }
    {
      LateListenerAsNobody checked;
      ASSERT_TRUE(checked.up());
      const nlohmann::json line = checkLine();
      const std::string received = checked.received();
      if (c.refusal.empty()) {
        EXPECT_EQ(line["status"], "ok") << line.dump();
        EXPECT_TRUE(
            line["detail"].get<std::string>().ends_with("; dono uid 65534 aceito (root ou nobody)"))
            << line.dump();
        EXPECT_TRUE(received.starts_with("GET /config/ HTTP/1.1\r\n")) << received;
      } else {
        EXPECT_EQ(line["status"], "failed") << line.dump();
        EXPECT_EQ(line["detail"], c.refusal) << line.dump();
        EXPECT_EQ(received, "");
      }
    }
  }
}

}  // namespace
}  // namespace tarvok
