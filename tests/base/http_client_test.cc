#include "base/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/env_guard.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "support/tls_ca.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

namespace support = ::tarvok::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::CannedServer;
using support::closedPort;
using support::EnvGuard;
using support::SilentListener;
using support::TestServer;

constexpr const char* kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                      "https_proxy", "NO_PROXY",   "no_proxy"};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// What a test server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;

  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);  // case-insensitive in httplib
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Collects requests from the server's threads.
class Recorder {
 public:
  void add(const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({r.method, r.target, r.body, r.headers, r.remote_port});
  }
  std::vector<SeenRequest> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

void onAnyMethod(httplib::Server& s, const std::string& pattern,
                 const httplib::Server::Handler& h) {
  s.Get(pattern, h).Post(pattern, h).Put(pattern, h).Delete(pattern, h).Patch(pattern, h);
}

// Holds a handler back until the test ends (or a safety cap passes), so the
// server can be stopped without waiting for the cap.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when it goes out of scope; declare it after the server.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// The shell command must succeed; used to prepare certificate files.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every test starts without proxy settings from the machine running it.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name : kProxyVars) env_.unset(name);
  }
  EnvGuard env_;
};

// ---- request shape ---------------------------------------------------------

TEST_F(HttpClientTest, SendsContentHeadersOnlyWithABody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string contentType;
    std::optional<std::string> wantContentType;
    std::optional<std::string> wantContentLength;
  };
  const std::string json("{\"a\":\"x\0y\"}", 11);  // a NUL byte must survive
  const std::string large(2 << 20, 'z');           // big enough to tempt Expect: 100-continue
  const Case cases[] = {
      {"GET", std::nullopt, "application/json", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, "application/json", std::nullopt, std::nullopt},
      {"POST", json, "application/json", "application/json", "11"},
      {"POST", large, "application/json", "application/json", std::to_string(large.size())},
      {"PUT", std::string("text"), "text/plain", "text/plain", "4"},
      {"POST", std::nullopt, "application/json", std::nullopt, "0"},
  };

  Recorder rec;
  TestServer srv;
  onAnyMethod(srv.server(), "/echo", [&](const httplib::Request& req, httplib::Response& res) {
    rec.add(req);
    res.set_content("done", "text/plain");
  });
  srv.start();

  HttpClient client(1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with body of " + std::to_string(c.body ? c.body->size() : 0));
    HttpRequest request;
    request.method = c.method;
    request.url = srv.baseURL() + "/echo";
    request.body = c.body;
    request.contentType = c.contentType;
    const auto res = client.send(request);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "done");
    EXPECT_TRUE(res->bodyComplete());

    const auto seen = rec.all();
    ASSERT_FALSE(seen.empty());
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Type"), c.wantContentType);
    EXPECT_EQ(got.header("Content-Length"), c.wantContentLength);
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.header("User-Agent"), fmt::format("tarvok-agent/{}", build::kVersion));
    EXPECT_NE(got.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  }
}

TEST_F(HttpClientTest, KeepsTheConnectionOnlyWhenAskedTo) {
  for (const bool keepAlive : {true, false}) {
    SCOPED_TRACE(keepAlive ? "keepAlive" : "no keepAlive");
    Recorder rec;
    TestServer srv;
    srv.server().Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
      rec.add(req);
      res.set_content("{}", "application/json");
    });
    srv.start();

    HttpClientOptions options;
    options.timeout = 1s;
    options.keepAlive = keepAlive;
    HttpClient client(options);
    for (int i = 0; i < 2; ++i) {
      const auto res = client.postJson(srv.baseURL() + "/p", "{}");
      ASSERT_TRUE(res.ok()) << res.error().message;
    }
    const auto seen = rec.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remotePort == seen[1].remotePort, keepAlive);
  }
}

// The hook sees the socket each request goes over, a kept one again on its
// next request, and a refusal sends nothing.
TEST_F(HttpClientTest, PeerCheckSeesTheConnectionBeforeAnythingIsSent) {
  Recorder rec;
  TestServer srv;
  srv.server().Get("/g", [&](const httplib::Request& req, httplib::Response& res) {
    rec.add(req);
    res.set_content("ok", "text/plain");
  });
  srv.start();

  struct Seen {
    int peerPort, localPort;
  };
  std::vector<Seen> seen;
  bool refuse = false;
  HttpClientOptions options;
  options.timeout = 2s;
  options.peerCheck = [&](int fd) -> Status {
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen), 0);
    seen.push_back({ntohs(peer.sin_port), ntohs(local.sin_port)});
    if (refuse) return Error{"not this one"};
    return {};
  };
  HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/g";
  for (int i = 0; i < 2; ++i) {
    const auto res = client.get(url);
    ASSERT_TRUE(res.ok()) << res.error().message;
  }
  refuse = true;
  const auto refused = client.get(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Get \"" + url + "\": not this one");

  const auto requests = rec.all();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.peerPort, srv.port());
    EXPECT_EQ(s.localPort, requests[0].remotePort);  // the one kept connection
  }
}

// ---- redirects -------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsRewriteOrRepeatTheRequest) {
  struct Case {
    std::string method;
    int code;
    std::string wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 301, "GET", false},  {"DELETE", 301, "GET", false}, {"PATCH", 303, "GET", false},
      {"POST", 307, "POST", true}, {"PUT", 308, "PUT", true},     {"DELETE", 307, "DELETE", true},
  };

  Recorder rec;
  TestServer srv;
  // A relative Location: resolved against /redirect/<code>.
  onAnyMethod(srv.server(), R"(/redirect/(\d+))",
              [](const httplib::Request& req, httplib::Response& res) {
                res.status = std::stoi(req.matches[1]);
                res.set_header("Location", "final");
                res.set_content("not this body", "text/plain");
              });
  onAnyMethod(srv.server(), "/redirect/final",
              [&](const httplib::Request& req, httplib::Response& res) {
                rec.add(req);
                res.set_content("final", "text/plain");
              });
  srv.start();

  HttpClient client(1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} answered with {}", c.method, c.code));
    HttpRequest request;
    request.method = c.method;
    request.url = fmt::format("{}/redirect/{}", srv.baseURL(), c.code);
    request.body = "{\"k\":1}";
    const auto res = client.send(request);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "final");

    const auto seen = rec.all();
    ASSERT_FALSE(seen.empty());
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.wantMethod);
    EXPECT_EQ(got.body, c.wantBody ? "{\"k\":1}" : "");
    EXPECT_EQ(got.header("Content-Type").has_value(), c.wantBody);
    EXPECT_EQ(got.header("Content-Length").has_value(), c.wantBody);
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  std::atomic<int> hits{0};
  TestServer srv;
  // /chain/n redirects to /chain/n-1; /chain/0 answers.
  srv.server().Get(R"(/chain/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", fmt::format("/chain/{}", n - 1));
  });
  srv.start();

  HttpClient client(2s);
  const auto ten = client.get(srv.baseURL() + "/chain/10");
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(hits.load(), 11);

  hits = 0;
  const auto eleven = client.get(srv.baseURL() + "/chain/11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message,
            fmt::format("Get \"{}/chain/0\": stopped after 10 redirects", srv.baseURL()));
  EXPECT_EQ(hits.load(), 11);  // /chain/0 was never asked for
}

// The caller's rule decides each redirect: a refused one is not followed
// and fails the request with the caller's reason.
TEST_F(HttpClientTest, RedirectCheckDecidesWhichRedirectsAreFollowed) {
  Recorder rec;
  TestServer srv;
  srv.server().Get(R"(/from/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to/" + std::string(req.matches[1]));
  });
  srv.server().Get(R"(/to/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    rec.add(req);
    res.set_content("arrived", "text/plain");
  });
  srv.start();

  std::vector<std::string> asked;
  HttpClient client(2s);
  HttpRequest request;
  request.redirectCheck = [&asked](const std::string& url) -> Status {
    asked.push_back(url);
    if (url.ends_with("/to/ok")) return {};
    return Error{"not there"};
  };
  request.url = srv.baseURL() + "/from/ok";
  const auto followed = client.send(request);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->body, "arrived");

  request.url = srv.baseURL() + "/from/no";
  const auto refused = client.send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, fmt::format("Get \"{}/to/no\": not there", srv.baseURL()));
  EXPECT_EQ(asked, (std::vector<std::string>{srv.baseURL() + "/to/ok", srv.baseURL() + "/to/no"}));
  ASSERT_EQ(rec.all().size(), 1u) << "the refused redirect was not followed";
}

TEST_F(HttpClientTest, RedirectsShareOneTimeLimit) {
  TestServer srv;
  // Each hop alone fits in the limit; the two together do not.
  srv.server().Get(R"(/slow/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    if (req.matches[1] == "0") {
      res.set_content("end", "text/plain");
      return;
    }
    res.status = 307;
    res.set_header("Location", "/slow/0");
  });
  srv.start();

  HttpClient client(500ms);
  const auto start = Clock::now();
  const auto res = client.get(srv.baseURL() + "/slow/1");
  const auto elapsed = since(start);
  ASSERT_FALSE(res.ok()) << "a 600 ms chain finished within a 500 ms limit";
  EXPECT_TRUE(res.error().message.starts_with(fmt::format("Get \"{}/slow/0\": ", srv.baseURL())))
      << res.error().message;
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 1000ms);
}

// ---- the request target ----------------------------------------------------

// The path and query go out as written: a blank, which cannot go on the wire
// as it is, as %20 (the transport refuses the URL otherwise); "." and ".."
// segments only on a client that sends paths as is.
TEST_F(HttpClientTest, SendsThePathAsWritten) {
  support::RawPeer peer(support::PeerScript{support::writeBytes(support::wholeReply(200, "{}"))});
  struct Case {
    std::string path;
    bool asIs;
    std::string target;
  };
  const Case cases[] = {
      {"/api/v1/agent/heartbeat?x=1&y=%2F", false, "/api/v1/agent/heartbeat?x=1&y=%2F"},
      {"/api/v1/agent/heartbeat?x=1&y=%2F", true, "/api/v1/agent/heartbeat?x=1&y=%2F"},
      {"/my api/agent?q=a b", false, "/my%20api/agent?q=a%20b"},
      {"/a/../b/./c", false, "/b/c"},
      {"/a/../b/./c", true, "/a/../b/./c"},
      {"/my api/../v1/agent", true, "/my%20api/../v1/agent"},
      {"/a\xc3\xa7/b", true, "/a%c3%a7/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.asIs ? " as is" : ""));
    HttpClientOptions options;
    options.timeout = 2s;
    options.pathAsIs = c.asIs;
    HttpClient client(options);
    const auto res = client.get("http://127.0.0.1:" + std::to_string(peer.port()) + c.path);
    ASSERT_TRUE(res.ok()) << res.error().message;
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests().back().target, c.target);
  }
}

// ---- time limit and broken replies -----------------------------------------

TEST_F(HttpClientTest, TimeLimitCutsASlowBodyAndKeepsWhatArrived) {
  auto gate = std::make_shared<Gate>();
  TestServer srv;
  srv.server().Get("/slow-body", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain",
                             [gate](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("first part", 10);
                               gate->wait();  // stall mid-body
                               return false;
                             });
  });
  srv.start();
  OpenOnExit release{gate};

  HttpClient client(500ms);
  const auto start = Clock::now();
  const auto res = client.get(srv.baseURL() + "/slow-body");
  const auto elapsed = since(start);
  ASSERT_TRUE(res.ok()) << "the head arrived, so this is a reply: " << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "first part");
  ASSERT_TRUE(res->bodyError.has_value());
  EXPECT_FALSE(res->bodyError->empty());
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(HttpClientTest, BodyClosedEarlyIsAPartialReply) {
  TestServer srv;
  srv.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content_provider(1000, "text/plain",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("only this", 9);
                               return false;  // drop the connection with 991 bytes missing
                             });
  });
  srv.start();

  HttpClient client(1s);
  const auto res = client.get(srv.baseURL() + "/short");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "only this");
  EXPECT_TRUE(res->bodyError.has_value());
}

TEST_F(HttpClientTest, ServerThatNeverAnswersFailsWithinTheLimit) {
  SilentListener silent;
  HttpClient client(500ms);
  const std::string url = fmt::format("http://127.0.0.1:{}/x", silent.port());
  const auto start = Clock::now();
  const auto res = client.postJson(url, "{}");
  const auto elapsed = since(start);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message.starts_with(fmt::format("Post \"{}\": ", url)))
      << res.error().message;
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST_F(HttpClientTest, TransportErrorsNameTheMethodAndHideThePassword) {
  const int port = closedPort();
  struct Case {
    std::string method;
    std::string url;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"GET", fmt::format("http://127.0.0.1:{}/a", port),
       fmt::format("Get \"http://127.0.0.1:{}/a\": ", port)},
      {"DELETE", fmt::format("http://127.0.0.1:{}/c?x=1", port),
       fmt::format("Delete \"http://127.0.0.1:{}/c?x=1\": ", port)},
      {"POST", fmt::format("http://agent:s3cret@127.0.0.1:{}/b", port),
       fmt::format("Post \"http://agent:xxxxx@127.0.0.1:{}/b\": ", port)},
      {"GET", "http://127.0.0.1:99999/", "Get \"http://127.0.0.1:99999/\": "},
  };
  HttpClient client(1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    const auto res = client.send(request);
    ASSERT_FALSE(res.ok());
    const std::string& msg = res.error().message;
    EXPECT_TRUE(msg.starts_with(c.wantPrefix)) << msg;
    EXPECT_GT(msg.size(), c.wantPrefix.size()) << "no reason given";
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  }
}

constexpr const char* kCannedOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";

// Only a complete final head makes a reply; interim 1xx heads do not.
TEST_F(HttpClientTest, AReplyNeedsACompleteFinalHead) {
  struct Case {
    std::string name;
    std::string reply;
    bool wantReply;
    long wantStatus;
    std::string wantBody;
    bool wantComplete;
  };
  const Case cases[] = {
      {"nothing", "", false, 0, "", false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "", false},
      {"only an interim head", "HTTP/1.1 100 Continue\r\n\r\n", false, 0, "", false},
      {"interim then final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", true,
       202, "ok", true},
      {"head without body", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, 200, "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(CannedServer::kTCP, c.reply);
    HttpClient client(1s);
    const std::string url = fmt::format("http://127.0.0.1:{}/r", srv.port());
    const auto res = client.get(url);
    ASSERT_EQ(res.ok(), c.wantReply) << (res.ok() ? "a reply" : res.error().message);
    if (!res.ok()) {
      EXPECT_TRUE(res.error().message.starts_with("Get \"" + url + "\": ")) << res.error().message;
      continue;
    }
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_EQ(res->body, c.wantBody);
    EXPECT_EQ(res->bodyComplete(), c.wantComplete);
  }
}

// ---- content encoding ------------------------------------------------------

TEST_F(HttpClientTest, DecodesGzipReplies) {
  // "tarvok " repeated 2000 times, gzip-compressed.
  static constexpr unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc5, 0xb1, 0x09,
      0x00, 0x30, 0x08, 0x00, 0xb0, 0x57, 0xfa, 0x9a, 0x73, 0x07, 0x41, 0xc4, 0xfb, 0x3d,
      0xc2, 0x35, 0x59, 0xd2, 0x51, 0x93, 0xff, 0xb5, 0x24, 0x49, 0x92, 0x24, 0x49, 0x92,
      0x24, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49,
      0x97, 0x16, 0x4e, 0x59, 0x83, 0x5c, 0xb0, 0x36, 0x00, 0x00};
  Recorder rec;
  TestServer srv;
  const auto serve = [&](const std::string& body) {
    return [&rec, body](const httplib::Request& req, httplib::Response& res) {
      rec.add(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");  // not a type httplib compresses
    };
  };
  srv.server().Get("/gzip", serve(std::string(std::begin(kGzip), std::end(kGzip))));
  srv.server().Get("/broken", serve("this is not gzip at all"));
  srv.start();

  HttpClient client(1s);
  const auto res = client.get(srv.baseURL() + "/gzip");
  ASSERT_TRUE(res.ok()) << res.error().message;
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "tarvok ";
  EXPECT_EQ(res->body, want);
  EXPECT_TRUE(res->bodyComplete());
  ASSERT_FALSE(rec.all().empty());
  EXPECT_EQ(rec.all().front().header("Accept-Encoding"), "gzip");

  // A reply that claims gzip but is not: the head is there, the body is not.
  const auto broken = client.get(srv.baseURL() + "/broken");
  ASSERT_TRUE(broken.ok()) << broken.error().message;
  EXPECT_EQ(broken->status, 200);
  EXPECT_TRUE(broken->bodyError.has_value());
}

// ---- trust -----------------------------------------------------------------

TEST_F(HttpClientTest, TrustsTheTestCAOnlyThroughTheCertificateSettings) {
  const auto& ca = support::testCA();
  // The test CA as a hashed directory, and an unrelated CA as a bundle file.
  const std::string hashedDir = ca.dir + "/hashed";
  const std::string otherCA = ca.dir + "/other-ca.pem";
  if (!std::filesystem::exists(otherCA)) {
    run(fmt::format("mkdir -p {0} && cp {1} {0}/test-ca.pem && openssl rehash {0} >/dev/null 2>&1",
                    hashedDir, ca.caFile));
    run(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "{0}/other-ca.key -out {1} -days 2 -subj /CN=unrelated-ca >/dev/null 2>&1",
        ca.dir, otherCA));
  }

  TestServer srv(ca.certFile, ca.keyFile);
  srv.server().Get("/tls", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  srv.start();

  struct Case {
    std::string name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool wantOK;
  };
  const Case cases[] = {
      {"no settings: system store only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", ca.caFile, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, hashedDir, true},
      {"an unrelated SSL_CERT_FILE does not hide the directory", otherCA, hashedDir, true},
      {"an unrelated SSL_CERT_FILE alone", otherCA, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (c.certFile)
      env.set("SSL_CERT_FILE", *c.certFile);
    else
      env.unset("SSL_CERT_FILE");
    if (c.certDir)
      env.set("SSL_CERT_DIR", *c.certDir);
    else
      env.unset("SSL_CERT_DIR");

    HttpClient client(2s);
    const auto res = client.get(srv.baseURL() + "/tls");
    ASSERT_EQ(res.ok(), c.wantOK) << (res.ok() ? "no error" : res.error().message);
    if (c.wantOK) {
      EXPECT_EQ(res->body, "secure");
    } else {
      EXPECT_TRUE(res.error().message.starts_with(fmt::format("Get \"{}/tls\": ", srv.baseURL())));
      EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
    }
  }
}

// ---- narrowed trust and credentials ----------------------------------------

// The public-key pin of a certificate's key, as sha256//<base64>.
std::string pinOf(const std::string& certFile) {
  const std::string cmd = fmt::format(
      "openssl x509 -in {} -pubkey -noout | openssl pkey -pubin -outform der | "
      "openssl dgst -sha256 -binary | openssl enc -base64",
      certFile);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string b64(buf, n);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return "sha256//" + b64;
}

TEST_F(HttpClientTest, OwnCAFileAndPinsNarrowTheServerTrust) {
  const auto& ca = support::testCA();
  const auto& other = support::otherTestCA();
  TestServer ours(ca.certFile, ca.keyFile);
  TestServer theirs(other.certFile, other.keyFile);
  for (TestServer* srv : {&ours, &theirs}) {
    srv->server().Get("/x", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
    srv->start();
  }
  const std::string ourPin = pinOf(ca.certFile);
  const std::string theirPin = pinOf(other.certFile);

  struct Case {
    std::string name;
    TestServer* server;
    std::string caFile;
    std::string pins;
    bool wantOK;
    std::string wantInError;
  };
  // The other CA stands for one the system store trusts: SSL_CERT_FILE adds
  // it in every case.
  const Case cases[] = {
      {"the system store alone trusts their server", &theirs, "", "", true, ""},
      {"an own CA trusts its server", &ours, ca.caFile, "", true, ""},
      {"an own CA hides the system store", &theirs, ca.caFile, "", false, "certificate"},
      {"a matching pin among others", &ours, ca.caFile, theirPin + ";" + ourPin, true, ""},
      {"a pin mismatch", &ours, ca.caFile, theirPin, false, "public key"},
      {"a pin does not replace the chain check", &ours, "", ourPin, false, "certificate"},
      {"a pin with the system store", &theirs, "", theirPin, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("SSL_CERT_FILE", other.caFile).unset("SSL_CERT_DIR");
    HttpClientOptions options;
    options.timeout = 3s;
    options.caFile = c.caFile;
    options.pinnedPublicKeys = c.pins;
    HttpClient client(options);
    const auto res = client.get(c.server->baseURL() + "/x");
    ASSERT_EQ(res.ok(), c.wantOK) << (res.ok() ? "no error" : res.error().message);
    if (c.wantOK) {
      EXPECT_EQ(res->body, "ok");
    } else {
      EXPECT_NE(res.error().message.find(c.wantInError), std::string::npos) << res.error().message;
    }
    // A client of the usual trust is not narrowed by another's settings.
    HttpClient plain(3s);
    EXPECT_EQ(plain.get(theirs.baseURL() + "/x").ok(), true);
  }
}

TEST_F(HttpClientTest, ClientCertificateIsCheckedByTheServer) {
  const auto& ca = support::testCA();
  const auto& other = support::otherTestCA();
  TestServer srv(ca.certFile, ca.keyFile, ca.caFile);
  srv.server().Get("/x", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  srv.start();

  struct Case {
    std::string name;
    std::string cert, key;
    bool wantOK;
  };
  const Case cases[] = {
      {"a certificate of the server's CA", ca.clientCertFile, ca.clientKeyFile, true},
      {"no certificate", "", "", false},
      {"a certificate of another CA", other.clientCertFile, other.clientKeyFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.timeout = 3s;
    options.caFile = ca.caFile;
    options.clientCertFile = c.cert;
    options.clientKeyFile = c.key;
    HttpClient client(options);
    const auto res = client.get(srv.baseURL() + "/x");
    ASSERT_EQ(res.ok(), c.wantOK) << (res.ok() ? "no error" : res.error().message);
    if (!c.wantOK) {
      EXPECT_TRUE(res.error().message.starts_with(fmt::format("Get \"{}/x\": ", srv.baseURL())))
          << res.error().message;
    }
  }
}

// The credentials follow redirects within the request's origin and stay
// behind when one leads elsewhere, coming back with a redirect home.
TEST_F(HttpClientTest, CredentialsStayWithTheOriginOfTheRequest) {
  const auto& ca = support::testCA();
  Recorder homeSeen, awaySeen;
  TestServer away;
  TestServer home;
  away.server().Get("/back", [&](const httplib::Request& req, httplib::Response& res) {
    awaySeen.add(req);
    res.set_redirect(home.baseURL() + "/end");
  });
  away.server().Get("/end", [&](const httplib::Request& req, httplib::Response& res) {
    awaySeen.add(req);
    res.set_content("away", "text/plain");
  });
  home.server().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    homeSeen.add(req);
    // The URLs of the cases need no escaping in a query.
    res.set_redirect("/middle?to=" + req.get_param_value("to"));
  });
  home.server().Get("/middle", [&](const httplib::Request& req, httplib::Response& res) {
    homeSeen.add(req);
    res.set_redirect(req.get_param_value("to"));
  });
  home.server().Get("/end", [&](const httplib::Request& req, httplib::Response& res) {
    homeSeen.add(req);
    res.set_content("home", "text/plain");
  });
  away.start();
  home.start();
  // "localhost" is another host than 127.0.0.1, though the same machine.
  const std::string awayByName = fmt::format("http://localhost:{}", away.port());
  const std::string homeByName = fmt::format("http://localhost:{}", home.port());

  HttpClientOptions options;
  options.timeout = 3s;
  options.credentialHeaders = {"Authorization: Bearer s3cr3t", "X-Agent: a1"};
  HttpClient client(options);

  struct Case {
    std::string name;
    std::string to;
    std::vector<std::string> wantHome;  // Authorization per request to home, in order
    std::vector<std::string> wantAway;
  };
  const Case cases[] = {
      {"same origin throughout",
       home.baseURL() + "/end",
       {"Bearer s3cr3t", "Bearer s3cr3t", "Bearer s3cr3t"},
       {}},
      {"another port", away.baseURL() + "/end", {"Bearer s3cr3t", "Bearer s3cr3t"}, {""}},
      {"another host name for the same address",
       homeByName + "/end",
       {"Bearer s3cr3t", "Bearer s3cr3t", ""},
       {}},
      {"away and back home",
       awayByName + "/back",
       {"Bearer s3cr3t", "Bearer s3cr3t", "Bearer s3cr3t"},
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t homeBefore = homeSeen.all().size();
    const size_t awayBefore = awaySeen.all().size();
    const auto res = client.get(home.baseURL() + "/start?to=" + c.to);
    ASSERT_TRUE(res.ok()) << res.error().message;
    const auto authorizations = [](const std::vector<SeenRequest>& seen, size_t from) {
      std::vector<std::string> out;
      for (size_t i = from; i < seen.size(); ++i) {
        out.push_back(seen[i].header("Authorization").value_or(""));
        // Every credential header goes or stays with the others.
        EXPECT_EQ(seen[i].header("X-Agent").has_value(), !out.back().empty());
      }
      return out;
    };
    EXPECT_EQ(authorizations(homeSeen.all(), homeBefore), c.wantHome);
    EXPECT_EQ(authorizations(awaySeen.all(), awayBefore), c.wantAway);
  }

  // A header line that would smuggle in another header is refused before
  // anything is sent, and the error does not show it.
  const size_t before = homeSeen.all().size();
  HttpClientOptions injecting = options;
  injecting.credentialHeaders = {"Authorization: Bearer abc\r\nX-Evil: 1"};
  HttpClient bad(injecting);
  const auto refused = bad.get(home.baseURL() + "/end");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            fmt::format("Get \"{}/end\": invalid control character in header", home.baseURL()));
  EXPECT_EQ(homeSeen.all().size(), before);

  // The client certificate stays home too: a server that requires one is
  // reached from the origin of the request, not from a redirect elsewhere.
  TestServer strict(ca.certFile, ca.keyFile, ca.caFile);
  TestServer lax(ca.certFile, ca.keyFile);
  strict.server().Get("/x", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  lax.server().Get("/to-strict",
                   [&](const auto&, auto& res) { res.set_redirect(strict.baseURL() + "/x"); });
  strict.start();
  lax.start();
  HttpClientOptions withCert;
  withCert.timeout = 3s;
  withCert.caFile = ca.caFile;
  withCert.clientCertFile = ca.clientCertFile;
  withCert.clientKeyFile = ca.clientKeyFile;
  HttpClient certClient(withCert);
  ASSERT_TRUE(certClient.get(strict.baseURL() + "/x").ok());
  const auto viaRedirect = certClient.get(lax.baseURL() + "/to-strict");
  EXPECT_FALSE(viaRedirect.ok());
}

// An IPv6 zone names the interface an address is on: the same link-local
// address on another interface is another peer, and gets no credentials.
// (On loopback the zone does not change where the connection goes.)
TEST_F(HttpClientTest, CredentialsStayWithTheZoneOfTheOrigin) {
  Recorder seen;
  httplib::Server server;
  server.Get("/start", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"));
  });
  server.Get("/end", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.set_content("end", "text/plain");
  });
  const int port = server.bind_to_any_port("::1");
  ASSERT_GT(port, 0) << "no IPv6 loopback";
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  HttpClientOptions options;
  options.timeout = 3s;
  options.keepAlive = false;  // the server's stop would wait for a kept connection
  options.credentialHeaders = {"Authorization: Bearer s3cr3t"};
  HttpClient client(options);
  const std::string origin = fmt::format("http://[::1%25lo]:{}", port);
  const std::pair<std::string, std::string> cases[] = {
      {origin + "/end", "Bearer s3cr3t"},
      {fmt::format("http://[::1%25rt1]:{}/end", port), ""},
      {fmt::format("http://[::1]:{}/end", port), ""},
  };
  for (const auto& [to, want] : cases) {
    SCOPED_TRACE(to);
    const auto res = client.get(origin + "/start?to=" + to);
    ASSERT_TRUE(res.ok()) << res.error().message;
    ASSERT_FALSE(seen.all().empty());
    EXPECT_EQ(seen.all().back().header("Authorization").value_or(""), want);
  }
  server.stop();
  serving.join();
}

// ---- proxies ---------------------------------------------------------------

// A forward proxy that never forwards: it records the request target and
// answers itself, so nothing leaves the machine.
struct FakeProxy {
  Recorder rec;
  TestServer srv;
  FakeProxy() {
    onAnyMethod(srv.server(), ".*", [this](const httplib::Request& req, httplib::Response& res) {
      rec.add(req);
      res.set_content("from proxy", "text/plain");
    });
    srv.start();
  }
};

TEST_F(HttpClientTest, PlainHttpGoesThroughTheProxyOfEitherCase) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    FakeProxy proxy;
    EnvGuard env;
    env.set(var, proxy.srv.baseURL());
    HttpClient client(1s);
    const auto res = client.get("http://agent-test.invalid/x?q=1");
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "from proxy");
    const auto seen = proxy.rec.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://agent-test.invalid/x?q=1");
    EXPECT_EQ(seen[0].header("Host"), "agent-test.invalid");
  }
}

TEST_F(HttpClientTest, LoopbackAndNoProxyHostsGoDirect) {
  FakeProxy proxy;
  TestServer target;
  target.server().Get("/t", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.start();
  const int port = target.port();

  // 0.0.0.0 is no loopback address to the proxy rules, yet Linux delivers a
  // connection to it locally: the direct path stays on this machine.
  struct Case {
    std::string url;
    std::string noProxy;
    bool clientNoProxy;
    std::string want;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/t", port), "", false, "direct"},
      {fmt::format("http://localhost:{}/t", port), "", false, "direct"},
      {fmt::format("http://0.0.0.0:{}/t", port), "", false, "from proxy"},
      {fmt::format("http://0.0.0.0:{}/t", port), "0.0.0.0", false, "direct"},
      {fmt::format("http://0.0.0.0:{}/t", port), "example.com, 0.0.0.0/8", false, "direct"},
      {fmt::format("http://0.0.0.0:{}/t", port), fmt::format("0.0.0.0:{}", port + 1), false,
       "from proxy"},
      {fmt::format("http://0.0.0.0:{}/t", port), "", true, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} NO_PROXY={} noProxy={}", c.url, c.noProxy, c.clientNoProxy));
    EnvGuard env;
    env.set("HTTP_PROXY", proxy.srv.baseURL()).set("NO_PROXY", c.noProxy);
    HttpClientOptions options;
    options.timeout = 1s;
    options.noProxy = c.clientNoProxy;
    HttpClient client(options);
    const auto res = client.get(c.url);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, c.want);
  }
}

TEST_F(HttpClientTest, HttpsAsksTheProxyForATunnelAndARefusalIsAnError) {
  // The proxy's own answer to CONNECT is no reply from the server.
  CannedServer proxy(CannedServer::kTCP, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  EnvGuard env;
  env.set("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()));
  HttpClient client(1s);
  const auto res = client.get("https://agent-test.invalid/x");
  ASSERT_FALSE(res.ok()) << "status " << res->status;
  EXPECT_TRUE(res.error().message.starts_with("Get \"https://agent-test.invalid/x\": "))
      << res.error().message;
  EXPECT_TRUE(proxy.head().starts_with("CONNECT agent-test.invalid:443 HTTP/1.1\r\n"))
      << proxy.head();
}

TEST_F(HttpClientTest, UnixSocketIsUsedAndNeverProxied) {
  FakeProxy proxy;
  EnvGuard env;
  env.set("HTTP_PROXY", proxy.srv.baseURL());
  CannedServer engine(CannedServer::kUnixSocket, kCannedOK);
  HttpClientOptions options;
  options.timeout = 1s;
  options.unixSocketPath = engine.path();
  HttpClient client(options);
  const auto res = client.get("http://docker/containers/json?all=true");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "[]");
  EXPECT_TRUE(engine.head().starts_with("GET /containers/json?all=true HTTP/1.1\r\n"))
      << engine.head();
  EXPECT_NE(engine.head().find("Host: docker\r\n"), std::string::npos) << engine.head();
  EXPECT_TRUE(proxy.rec.all().empty());
}

// ---- what a failure tells the operator -------------------------------------

// A request that gets no reply says what could not be reached and why, in
// the kernel's words, or which setting is at fault: the socket path, the
// proxy and the variable that chose it, the CA file or directory.
TEST_F(HttpClientTest, TransportFailuresNameWhatToFix) {
  const auto& ca = support::testCA();
  TestServer tls(ca.certFile, ca.keyFile);
  tls.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tls.start();
  CannedServer forbiddingProxy(CannedServer::kTCP,
                               "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");

  char dirTemplate[] = "/tmp/tarvok-errors-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string regular = dir + "/regular";
  const std::string emptyDir = dir + "/empty";
  std::filesystem::create_directory(emptyDir);
  {
    std::FILE* f = std::fopen(regular.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  const int closed = closedPort();
  const std::string closedProxy = fmt::format("http://127.0.0.1:{}", closed);
  const std::string tlsURL = tls.baseURL() + "/x";
  const std::string engineURL = "http://localhost/containers/web/restart";
  struct Case {
    std::string name;
    std::string url;
    std::string unixSocket;
    std::vector<std::pair<std::string, std::string>> env;
    std::string reason;
  };
  const Case cases[] = {
      {"no socket at the path",
       engineURL,
       dir + "/docker.sock",
       {},
       fmt::format("dial unix {}/docker.sock: connect: no such file or directory", dir)},
      {"a regular file at the path",
       engineURL,
       regular,
       {},
       fmt::format("dial unix {}: connect: connection refused", regular)},
      {"a file where a directory should be",
       engineURL,
       regular + "/docker.sock",
       {},
       fmt::format("dial unix {}/docker.sock: connect: not a directory", regular)},
      {"nothing listening",
       fmt::format("http://127.0.0.1:{}/x", closed),
       "",
       {},
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed)},
      {"a proxy that is not there",
       "https://agent-test.invalid/x",
       "",
       {{"HTTPS_PROXY", closedProxy}},
       fmt::format("proxy {0} (from HTTPS_PROXY): dial tcp 127.0.0.1:{1}: connect: "
                   "connection refused",
                   closedProxy, closed)},
      {"the lower-case variable named",
       "http://agent-test.invalid/x",
       "",
       {{"http_proxy", closedProxy}},
       fmt::format("proxy {0} (from http_proxy): dial tcp 127.0.0.1:{1}: connect: "
                   "connection refused",
                   closedProxy, closed)},
      {"a proxy written without a scheme, with a password",
       "https://agent-test.invalid/x",
       "",
       {{"HTTPS_PROXY", fmt::format("agent:pw@127.0.0.1:{}", closed)}},
       fmt::format("proxy agent:xxxxx@127.0.0.1:{0} (from HTTPS_PROXY): dial tcp 127.0.0.1:{0}: "
                   "connect: connection refused",
                   closed)},
      {"a proxy that refuses the tunnel",
       "https://agent-test.invalid/x",
       "",
       {{"HTTPS_PROXY", fmt::format("http://u:pw@127.0.0.1:{}", forbiddingProxy.port())}},
       fmt::format("proxy http://u:xxxxx@127.0.0.1:{} (from HTTPS_PROXY): CONNECT "
                   "agent-test.invalid:443 refused: HTTP 403",
                   forbiddingProxy.port())},
      {"SSL_CERT_FILE missing",
       tlsURL,
       "",
       {{"SSL_CERT_FILE", dir + "/ca.pem"}},
       fmt::format("SSL_CERT_FILE {}/ca.pem: open: no such file or directory", dir)},
      {"SSL_CERT_FILE unreadable (a directory)",
       tlsURL,
       "",
       {{"SSL_CERT_FILE", emptyDir}},
       fmt::format("SSL_CERT_FILE {}: read: is a directory", emptyDir)},
      {"SSL_CERT_FILE holding a key, no certificate",
       tlsURL,
       "",
       {{"SSL_CERT_FILE", ca.keyFile}},
       fmt::format("SSL_CERT_FILE {}: no PEM certificate in it", ca.keyFile)},
      {"SSL_CERT_DIR missing",
       tlsURL,
       "",
       {{"SSL_CERT_DIR", dir + "/certs"}},
       fmt::format("SSL certificate problem: unable to get local issuer certificate "
                   "(SSL_CERT_DIR {}/certs: open: no such file or directory)",
                   dir)},
      {"SSL_CERT_DIR without hashed certificates",
       tlsURL,
       "",
       {{"SSL_CERT_DIR", "/nonexistent-certs:" + emptyDir}},
       fmt::format("SSL certificate problem: unable to get local issuer certificate "
                   "(SSL_CERT_DIR /nonexistent-certs: open: no such file or directory; "
                   "SSL_CERT_DIR {}: no hashed certificate in it (openssl rehash makes them))",
                   emptyDir)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
    for (const auto& [name, value] : c.env) env.set(name, value);
    HttpClientOptions options;
    options.timeout = 2s;
    options.unixSocketPath = c.unixSocket;
    HttpClient client(options);
    HttpRequest request;
    request.method = c.unixSocket.empty() ? "GET" : "POST";
    request.url = c.url;
    const auto res = client.send(request);
    ASSERT_FALSE(res.ok()) << "status " << res->status;
    EXPECT_EQ(res.error().message,
              fmt::format("{} \"{}\": {}", c.unixSocket.empty() ? "Get" : "Post", c.url, c.reason));
  }
  std::filesystem::remove_all(dir);
}

// ---- concurrency -----------------------------------------------------------

TEST_F(HttpClientTest, SeparateClientsOverlapOneClientTakesTurns) {
  // Counted at the server, not timed: each request waits (up to a second)
  // for a second one to arrive beside it.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, mostInFlight = 0;
  TestServer srv;
  srv.server().Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    mostInFlight = std::max(mostInFlight, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, 1s, [&] { return inFlight >= 2; });
    --inFlight;
    res.set_content("ok", "text/plain");
  });
  srv.start();
  const std::string url = srv.baseURL() + "/wait";

  const auto runTwo = [&](HttpClient& a, HttpClient& b) {
    {
      std::lock_guard lock(mu);
      mostInFlight = 0;
    }
    std::atomic<int> ok{0};
    std::thread ta([&] { ok += a.get(url).ok() ? 1 : 0; });
    std::thread tb([&] { ok += b.get(url).ok() ? 1 : 0; });
    ta.join();
    tb.join();
    EXPECT_EQ(ok.load(), 2);
    std::lock_guard lock(mu);
    return mostInFlight;
  };

  HttpClient first(5s), second(5s);
  EXPECT_EQ(runTwo(first, second), 2) << "separate clients should not wait for each other";
  EXPECT_EQ(runTwo(first, first), 1) << "one client must send one request at a time";
}

// ---- pure functions --------------------------------------------------------

TEST(ProxyForURLTest, FollowsTheEnvironmentRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want;
  };
  const std::string P = "http://proxy.test:3128";
  const Case cases[] = {
      // Variable per scheme, upper case first.
      {{{"HTTP_PROXY", P}}, "http://example.com/", P},
      {{{"http_proxy", P}}, "http://example.com/", P},
      {{{"HTTP_PROXY", P}, {"http_proxy", "http://lower:1"}}, "http://example.com/", P},
      {{{"HTTP_PROXY", P}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", P}}, "https://example.com/", P},
      {{{"https_proxy", P}}, "https://example.com/", P},
      {{{"HTTPS_PROXY", P}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}}, "ftp://example.com/", ""},
      {{{"HTTP_PROXY", P}}, "not a url", ""},
      // Never proxied.
      {{{"HTTP_PROXY", P}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", P}}, "http://LocalHost/", ""},
      {{{"HTTP_PROXY", P}}, "http://api.localhost/", ""},
      {{{"HTTP_PROXY", P}}, "http://127.0.0.1/", ""},
      {{{"HTTP_PROXY", P}}, "http://127.9.8.7:99/", ""},
      {{{"HTTP_PROXY", P}}, "http://[::1]:2375/", ""},
      {{{"HTTP_PROXY", P}}, "http://[::ffff:127.0.0.1]/", ""},
      {{{"HTTP_PROXY", P}}, "http://localhost.example.com/", P},
      {{{"HTTP_PROXY", P}}, "http://128.0.0.1/", P},
      // NO_PROXY: everything, names, suffixes.
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http://sub.example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http://sub.example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http://example.com/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.com"}}, "http://a.b.example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", " other.org , Example.COM "}},
       "http://SUB.example.com/",
       ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "a.org,,b.org"}}, "http://b.org/", ""},
      {{{"HTTP_PROXY", P}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "http://example.com/",
       P},
      // Ports: the URL's explicit or default port.
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", P},
      {{{"HTTPS_PROXY", P}, {"NO_PROXY", "example.com:443"}}, "https://example.com/", ""},
      // IP literals and ranges.
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.1"}}, "http://192.168.1.1/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.1:80"}}, "http://192.168.1.1/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.1:80"}}, "http://192.168.1.1:81/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.1"}}, "http://192.168.1.10/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.20.30.40/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.1.2.0/23"}}, "http://10.1.3.255/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.1.2.0/23"}}, "http://10.1.4.0/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://ten.example/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db8::7]/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db9::7]/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::1"}}, "http://[2001:db8::1]/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "[2001:db8::1]:8080"}}, "http://[2001:db8::1]:8080/", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "[2001:db8::1]:8080"}}, "http://[2001:db8::1]/", P},
  };
  for (const Case& c : cases) {
    std::string desc = c.url;
    EnvGuard env;
    for (const char* name : kProxyVars) env.unset(name);
    for (const auto& [name, value] : c.env) {
      env.set(name, value);
      desc += fmt::format(" {}={}", name, value);
    }
    EXPECT_EQ(proxyForURL(c.url), c.want) << desc;
  }
}

// What an operator is told: which variable named the proxy and, when it is
// not used, why (the NO_PROXY entry as written).
TEST(ProxyForURLTest, ChoiceSaysWhy) {
  const char* P = "http://proxy.example:3128";
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    ProxyChoice want;
  };
  const Case cases[] = {
      {{}, "https://cp.example/", {}},
      {{{"https_proxy", P}}, "https://cp.example/", {P, "https_proxy", "", ""}},
      {{{"HTTPS_PROXY", P}, {"https_proxy", "http://other:1"}},
       "https://cp.example/",
       {P, "HTTPS_PROXY", "", ""}},
      {{{"HTTPS_PROXY", P}}, "http://cp.example/", {}},
      {{{"HTTP_PROXY", P}}, "http://localhost:8080/", {"", "HTTP_PROXY", "localhost", ""}},
      {{{"HTTP_PROXY", P}}, "http://127.0.0.1/", {"", "HTTP_PROXY", "loopback", ""}},
      {{{"HTTP_PROXY", P}}, "http://[::1]:8080/", {"", "HTTP_PROXY", "loopback", ""}},
      {{{"HTTP_PROXY", P}}, "http://App.Localhost/", {"", "HTTP_PROXY", "localhost", ""}},
      {{{"HTTPS_PROXY", P}, {"NO_PROXY", "a.org, .Example.COM "}},
       "https://cp.example.com/",
       {"", "HTTPS_PROXY", "NO_PROXY", ".Example.COM"}},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    for (const char* name : kProxyVars) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const ProxyChoice got = chooseProxy(c.url);
    EXPECT_EQ(got.proxy, c.want.proxy) << c.url;
    EXPECT_EQ(got.variable, c.want.variable) << c.url;
    EXPECT_EQ(got.bypass, c.want.bypass) << c.url;
    EXPECT_EQ(got.noProxyEntry, c.want.noProxyEntry) << c.url;
  }
}

// Proxies are written with schemes the transfers never use (socks5h) and
// with or without a port; the check command reads them with this parser.
TEST(ParseURLTest, PartsOfAnyScheme) {
  struct Case {
    const char* url;
    const char *scheme, *host, *port;
    bool portWritten, hasPassword;
  };
  const Case cases[] = {
      {"HTTPS://CP.Example/base", "https", "cp.example", "443", false, false},
      {"http://u:p@proxy:3128", "http", "proxy", "3128", true, true},
      {"socks5h://127.0.0.1:1080", "socks5h", "127.0.0.1", "1080", true, false},
      {"http://[2001:db8::1]/", "http", "2001:db8::1", "80", false, false},
  };
  for (const Case& c : cases) {
    const auto got = parseURL(c.url);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->portWritten, c.portWritten) << c.url;
    EXPECT_EQ(got->hasPassword, c.hasPassword) << c.url;
  }
  EXPECT_FALSE(parseURL("no scheme here").has_value());
}

TEST(SameOriginTest, SchemeHostPortAndZone) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://cp.example/a", "HTTPS://CP.example:443/b?c", true},
      {"http://cp.example/", "https://cp.example/", false},
      {"http://cp.example/", "http://cp.example:8080/", false},
      {"http://cp.example/", "http://www.cp.example/", false},
      {"http://[fe80::77%25rt0]:8001/", "http://[fe80::77%rt0]:8001/x", true},
      {"http://[fe80::77%25rt0]:8001/", "http://[fe80::77%25rt1]:8001/", false},
      {"http://[fe80::77%25rt0]:8001/", "http://[fe80::77]:8001/", false},
      {"http://[fe80::77%25rt0]:8001/", "http://[FE80::77%25rt0]:8001/", true},
      {"http://cp.example/a b", "http://cp.example/c", true},
      {"not a url", "not a url", false},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(sameOrigin(a, b), want) << a << " " << b;
    EXPECT_EQ(sameOrigin(b, a), want) << b << " " << a;
  }
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host/x", "https://user:xxxxx@host/x"},
      {"http://u:p%40ss@host:8080/a?b=c#d", "http://u:xxxxx@host:8080/a?b=c#d"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"https://:secret@host/", "https://:xxxxx@host/"},
      // Not parsable as a URL, yet the password must not show.
      {"https://user:p@ss@host/x", "https://user:xxxxx@host/x"},
      {"http://user:p#ss@host:3128", "http://user:xxxxx@host:3128"},
      {"http://user:p/s?s@host:3128", "http://user:xxxxx@host:3128"},
      // Proxies are often written without a scheme.
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"user:p/w#rd@proxy:3128", "user:xxxxx@proxy:3128"},
      {"//user:secret@proxy:3128", "//user:xxxxx@proxy:3128"},
      {"https://user:secret@host/a b", "https://user:xxxxx@host/a b"},
      // Unchanged, byte for byte.
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/a?next=u:p@elsewhere", "https://host/a?next=u:p@elsewhere"},
      {"proxy:3128", "proxy:3128"},
      {"user@proxy:3128", "user@proxy:3128"},
      {"proxy:3128/a?next=u:p@elsewhere", "proxy:3128/a?next=u:p@elsewhere"},
      {"HTTPS://Host:443/%7euser/../x", "HTTPS://Host:443/%7euser/../x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

TEST(RequestURLTest, OnlyHttpAndHttpsWithoutControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host/x", ""},
      {"HTTP://host:8080/", ""},
      {"http://[::1]:2019/config/", ""},
      {std::string("https://good/\0https://evil/", 27), "invalid control character in URL"},
      {"https://host/a\r\nX-Injected: 1", "invalid control character in URL"},
      {"https://host/\x7f", "invalid control character in URL"},
      {"127.0.0.1:8080/elf", "unsupported protocol scheme \"\""},
      {"//host/x", "unsupported protocol scheme \"\""},
      {"file:///etc/shadow", "unsupported protocol scheme \"file\""},
      {"ftp://host/x", "unsupported protocol scheme \"ftp\""},
      {"", "unsupported protocol scheme \"\""},
  };
  for (const auto& [url, wantError] : cases) {
    const Status got = checkRequestURL(url);
    EXPECT_EQ(got.ok() ? "" : got.error().message, wantError) << url;
  }
}

TEST(RequestURLTest, RefusedBeforeAnyConnection) {
  // The NUL would cut the URL short: curl would fetch the listener's "/".
  support::SilentListener listener;
  const std::string good = fmt::format("http://127.0.0.1:{}/", listener.port());
  HttpClient client(2s);
  for (const std::string& url :
       {good + std::string("\0x", 2), fmt::format("127.0.0.1:{}/x", listener.port())}) {
    const auto res = client.get(url);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message.find(url.find('\0') != std::string::npos
                                           ? "invalid control character"
                                           : "unsupported protocol scheme"),
              std::string::npos)
        << res.error().message;
    EXPECT_EQ(res.error().message.find('\0'), std::string::npos) << "the error stays one line";
  }
}

TEST(LocalAddressTest, LoopbackPrivateLinkLocalAndUnspecified) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"::ffff:127.0.0.1", true},
      {"198.51.100.7", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(isLocalAddress(ip), want) << ip;
}

TEST(JsonValueEndTest, FindsTheEndOfTheFirstValueAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool done;
    std::string value;  // the bytes fed that belong to the value
  };
  const Case cases[] = {
      {{R"({"a":"}",)", R"("b":[1,{"c":"\"]"}]} trailing)"},
       true,
       R"({"a":"}","b":[1,{"c":"\"]"}]})"},
      {{" \r\n[", "]", "[]"}, true, " \r\n[]"},
      {{R"("x\)", R"("y" rest)"}, true, R"("x\"y")"},
      {{"tru", "e ", "false"}, true, "true"},
      {{"123", "45,"}, true, "12345"},
      {{R"({"a":)", R"("b\\")"}, false, R"({"a":"b\\")"},
      {{"{", "\xff\xfe"}, false, "{\xff\xfe"},
      {{""}, false, ""},
  };
  for (const Case& c : cases) {
    JsonValueEnd end;
    std::string value;
    for (const std::string& piece : c.pieces) value += piece.substr(0, end.feed(piece));
    EXPECT_EQ(end.done(), c.done) << value;
    EXPECT_EQ(value, c.value);
  }
}

TEST(StatusLineTest, ReadsThreeDigitStatuses) {
  const std::pair<const char*, long> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 307 \r\n", 307},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 99 Low", 0},
      {"HTTP/1.1 2000 X", 0},
      {"HTTP/1.1 abc", 0},
      {"HTTP/1.1", 0},
      {"ICY 200 OK", 0},
      {"HTTP/1.1 -20 X", 0},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parseStatusLine(line), want) << line;
}

// With no descriptor left, the error says so instead of reading like a
// refused connection.
TEST_F(HttpClientTest, AFullDescriptorTableIsNamed) {
  support::SilentListener listener;
  const std::string url = fmt::format("http://127.0.0.1:{}/", listener.port());
  HttpClient client(2s);
  // A low soft limit, filled up; restored before anything can fail.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (;;) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  const auto res = client.get(url);
  for (const int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message,
            fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: socket: too many open files (the "
                        "process limit RLIMIT_NOFILE, {}, is reached)",
                        url, listener.port(), low.rlim_cur));
}

}  // namespace
}  // namespace tarvok
