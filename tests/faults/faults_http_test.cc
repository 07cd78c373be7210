// Every caller of the HTTP client against peers that misbehave on the wire:
// replies that stall after what the caller needs, never end, inflate to
// hundreds of megabytes, overrun their limit, redirect where they must not,
// or URLs that must never be requested. One row per fault: the peer's
// script, the call, what it must give back, how long it may take (with a
// wide margin: the faulty behaviour costs the caller's whole time limit),
// and for bombs and endless bodies how far the peak resident set may grow.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "controlplane/controlplane.h"
#include "probes/geo.h"
#include "probes/inventory.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "support/tls_ca.h"
#include "update/self_update.h"

namespace tarvok::faults {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::chunk;
using testing::endless;
using ::testing::Eq;
using testing::hangUp;
using ::testing::HasSubstr;
using ::testing::Matcher;
using testing::PeerScript;
using testing::RawPeer;
using testing::replyHead;
using testing::stallForever;
using ::testing::StartsWith;
using testing::wholeReply;
using testing::writeBytes;
using Clock = std::chrono::steady_clock;

// ---- a call in a child process ---------------------------------------------

// A field of /proc/self/status given in kB, in bytes; -1 when missing.
long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

struct ChildRun {
  std::string result;
  double seconds = 0;   // the call alone
  long peakGrowth = 0;  // bytes the peak resident set grew during the call
  std::string problem;  // set when the child gave no result
};

// Runs `f` in a forked child, so that a bomb's memory is measured from a
// baseline of its own and whatever it leaves behind goes with the child.
// The peak is reset first where the kernel allows; otherwise it counts from
// the peak at the fork.
ChildRun runInChild(const std::function<std::string()>& f, std::chrono::seconds cap) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.problem = "pipe failed";
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int refs = ::open("/proc/self/clear_refs", O_WRONLY);
    const bool reset = refs >= 0 && ::write(refs, "5", 1) == 1;
    if (refs >= 0) ::close(refs);
    const long before = statusBytes(reset ? "VmRSS" : "VmHWM");
    const auto start = Clock::now();
    const std::string result = f();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long growth = statusBytes("VmHWM") - before;
    std::string out = std::to_string(seconds) + " " + std::to_string(growth) + "\n" + result;
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.problem = "fork failed";
    return run;
  }
  std::string got;
  const auto giveUp = Clock::now() + cap;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      run.problem = "the call did not end within " + std::to_string(cap.count()) + " s";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (run.problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.problem = WIFSIGNALED(status)
                      ? "the child died of signal " + std::to_string(WTERMSIG(status))
                      : "the child failed";
  }
  const size_t eol = got.find('\n');
  if (run.problem.empty() && eol == std::string::npos) run.problem = "the child sent no result";
  if (!run.problem.empty()) return run;
  std::sscanf(got.c_str(), "%lf %ld", &run.seconds, &run.peakGrowth);
  run.result = got.substr(eol + 1);
  return run;
}

// ---- the rows ----------------------------------------------------------------

// The peers of one row: the misbehaving one, and where the row needs them,
// a second one (a redirect's target, the next service) and an HTTPS front.
struct Peers {
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<RawPeer> other;
  std::unique_ptr<testing::TestServer> tls;
  testing::EnvGuard env;
};

struct Row {
  std::string name;
  // Every request to the peer is answered with this script; built at test
  // time (bombs take a moment), after `other` exists.
  std::function<PeerScript(Peers&)> peer;
  std::function<PeerScript()> other = {};
  std::string otherAddress = "127.0.0.1";
  // Points the caller at the peers.
  std::function<void(Peers&)> setUp = {};
  // The call under test, on the main loop's kind of client where it takes
  // one; its outcome as text.
  std::function<std::string(Peers&, HttpClient&)> call;
  Matcher<std::string> outcome;
  double within;  // seconds, margin included
  // Above 0: the call runs in a child, whose peak RSS may grow this much.
  long rssMB = 0;
  // Whether the client closed the connection while it still lived.
  std::optional<bool> dropped = {};
  int connections = -1;  // to the peer; -1: not checked
  int otherConnections = -1;
  std::function<void(Peers&)> more = {};
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::string describe(const Result<HttpResponse>& reply) {
  if (!reply) return "error: " + reply.error().message;
  std::string out = std::to_string(reply->status) + " [" + reply->body + "]";
  if (reply->bodyError) out += " broke off: " + *reply->bodyError;
  return out;
}

const std::string kCommand = R"({"command_id":"c1","action":"Nope"})";
// A location service's reply of the first known shape.
std::string geoReply(const std::string& code, const std::string& city,
                     const std::string& pad = "") {
  return R"({"pad":")" + pad + R"(","success":true,"country":"Somewhere","country_code":")" + code +
         R"(","region":"R","city":")" + city + R"(","latitude":1.5,"longitude":2.5})";
}
const std::string kGeoCH = geoReply("ch", "Winterthur");

PeerScript answer(const std::string& reply) {
  return {writeBytes(reply)};
}
PeerScript gzipAnswer(const std::string& compressed) {
  return answer(replyHead(200, compressed.size(), {{"Content-Encoding", "gzip"}}) + compressed);
}
PeerScript redirectTo(int status, const std::string& location) {
  return answer(replyHead(status, 0, {{"Location", location}}));
}

std::string closedURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testing::closedPort()) + path;
}

// Where each caller takes its URL from.
void controlPlane(Peers& p) {
  p.env.set("CONTROL_PLANE_URL", p.peer->url(""));
}
void publicIPService(Peers& p) {
  p.env.set("AGENT_PUBLIC_IP_URL", p.peer->url("/"));
}
// The peer first; then the other peer, when there is one, else nothing that
// answers.
void geoServices(Peers& p) {
  p.env.unset("AGENT_REGION")
      .set("AGENT_GEO_URLS", p.peer->url("/") + "," +
                                 (p.other ? p.other->url("/json/") : closedURL("/json/")) + "," +
                                 closedURL("/json"));
}
void geoServicesWithoutOther(Peers& p) {
  p.env.unset("AGENT_REGION")
      .set("AGENT_GEO_URLS",
           p.peer->url("/") + "," + closedURL("/json/") + "," + closedURL("/json"));
}

std::string heartbeat(Peers&, HttpClient& client) {
  return describe(postHeartbeat(client, VPSMetadata{}));
}
std::string metrics(Peers&, HttpClient& client) {
  return describe(postMetrics(client, DetailedMetrics{}));
}
std::string latestVersion(Peers&, HttpClient& client) {
  auto reply = fetchLatestVersion(client);
  if (!reply) return "error: " + reply.error().message;
  return "version " + reply->info.LatestVersion + (reply->decoded ? "" : " (undecoded)");
}
std::string publicIP(Peers&, HttpClient&) {
  return PublicIPLookup().getPublicIP();
}
// "<region> <city>" from a fresh lookup.
std::string geoLookup(Peers&, HttpClient&) {
  const Location where = GeoLookup().locate();
  return where.Region + " " + where.City;
}
std::string download(const std::string& url) {
  const testing::TempTree tree;
  const Status st = applySelfUpdateTo(
      "/opt/agent/bin/agent", {.stateDir = tree / "state", .runDir = tree / "run"}, url, "");
  return st ? "installed" : st.error().message;
}

std::string interfaceAddress() {
  std::vector<IPBytes> addresses;
  if (!listInterfaceAddresses(addresses)) return "127.0.0.1";
  return pickIPv4Address(addresses);
}

std::vector<Row> rows() {
  const std::string fallbackIP = interfaceAddress();
  std::vector<Row> out = {
      // The command is whole after 35 of the 400 bytes promised; the rest
      // never comes. Without reading only the first value: 10 s.
      {.name = "HeartbeatCommandThenStall",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, 400, {{"Content-Type", "application/json"}}) + kCommand),
                 stallForever()};
       },
       .setUp = controlPlane,
       .call = heartbeat,
       .outcome = StartsWith("200 [" + kCommand + "]"),
       .within = 1.0,
       .dropped = true,
       .connections = 1},
      {.name = "HeartbeatCommandThenEndlessBody",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}) +
                            chunk(kCommand)),
                 endless(chunk(std::string(16 * 1024, ' ')))};
       },
       .setUp = controlPlane,
       .call = heartbeat,
       .outcome = StartsWith("200 [" + kCommand + "]"),
       .within = 1.0,
       .rssMB = 20},
      // An unread reply that does not settle within 50 ms is closed, not
      // waited for.
      {.name = "MetricsReplyStallsAfterTwoBytes",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, 100) + "ok"), stallForever()};
       },
       .setUp = controlPlane,
       .call = metrics,
       .outcome = StartsWith("200 "),
       .within = 0.5,
       .dropped = true},
      {.name = "MetricsWholeRepliesKeepTheConnection",
       .peer = [](Peers&) { return answer(wholeReply(200, R"({"ok":true})")); },
       .setUp = controlPlane,
       .call =
           [](Peers& p, HttpClient& client) {
             return metrics(p, client) + " then " + metrics(p, client);
           },
       .outcome = AllOf(StartsWith("200 "), HasSubstr(" then 200 ")),
       .within = 1.0,
       .dropped = false,
       .connections = 1,
       .more = [](Peers& p) { EXPECT_EQ(p.peer->requests().size(), 2u); }},
      // About 400 KB on the wire, 400 MB inflated.
      {.name = "PublicIPGzipBomb",
       .peer = [](Peers&) { return gzipAnswer(testing::gzipBomb(400 << 20, '\0')); },
       .setUp = publicIPService,
       .call = publicIP,
       .outcome = Eq(fallbackIP),
       .within = 2.0,
       .rssMB = 20},
      // 30 KB inflating to 31 MB of "[": refused at 64 KiB, never parsed.
      {.name = "GeoNestedArrayBomb",
       .peer = [](Peers&) { return gzipAnswer(testing::gzipBomb(31 << 20, '[')); },
       .other = [] { return answer(wholeReply(200, kGeoCH)); },
       .setUp = geoServices,
       .call = geoLookup,
       .outcome = Eq(std::string("EU Winterthur")),
       .within = 2.0,
       .rssMB = 20,
       .otherConnections = 1},
      // Each caller's limit, passed by a plain reply that would otherwise be
      // understood.
      {.name = "HeartbeatReplyOverOneMiB",
       .peer =
           [](Peers&) {
             return answer(wholeReply(200, R"({"command_id":"c1","action":"Nope","pad":")" +
                                               std::string(2 << 20, 'x') + R"("})"));
           },
       .setUp = controlPlane,
       .call = heartbeat,
       .outcome = AllOf(StartsWith("error: Post \""), HasSubstr("reply larger than 1048576 bytes")),
       .within = 2.0},
      {.name = "PublicIPReplyOverOneKiB",
       .peer =
           [](Peers&) { return answer(wholeReply(200, "198.51.100.7" + std::string(2048, ' '))); },
       .setUp = publicIPService,
       .call = publicIP,
       .outcome = Eq(fallbackIP),
       .within = 1.0},
      {.name = "GeoReplyOver64KiB",
       .peer =
           [](Peers&) {
             return answer(wholeReply(200, geoReply("br", "Recife", std::string(100'000, 'x'))));
           },
       .other = [] { return answer(wholeReply(200, kGeoCH)); },
       .setUp = geoServices,
       .call = geoLookup,
       .outcome = Eq(std::string("EU Winterthur")),
       .within = 1.0},
      // A 307 repeats the POST with its body; the redirect's own body, cut
      // short by the close, does not matter.
      {.name = "Heartbeat307WithBrokenBody",
       .peer = [](Peers& p) -> PeerScript {
         return {writeBytes(replyHead(307, 100, {{"Location", p.other->url("/moved")}}) + "x"),
                 hangUp()};
       },
       .other = [] { return answer(wholeReply(200, R"({"command_id":"c9","action":"Nope"})")); },
       .setUp = controlPlane,
       .call = heartbeat,
       .outcome = StartsWith(R"(200 [{"command_id":"c9","action":"Nope"}])"),
       .within = 2.0,
       .connections = 1,
       .otherConnections = 1,
       .more =
           [](Peers& p) {
             const auto first = p.peer->requests();
             const auto moved = p.other->requests();
             ASSERT_EQ(first.size(), 1u);
             ASSERT_EQ(moved.size(), 1u);
             EXPECT_EQ(moved[0].method, "POST");
             EXPECT_EQ(moved[0].target, "/moved");
             EXPECT_FALSE(first[0].body.empty());
             EXPECT_EQ(moved[0].body, first[0].body);
           }},
      // A HEAD reply has no body whatever its Content-Length says, also when
      // the request carried one (as a relayed request may).
      {.name = "HeadWithBodyAgainstLengthWithoutBody",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, 100)), stallForever()};
       },
       .call =
           [](Peers& p, HttpClient& client) {
             HttpRequest request;
             request.method = "HEAD";
             request.url = p.peer->url("/config/");
             request.body = "{}";
             return describe(client.send(request));
           },
       .outcome = StartsWith("200 []"),
       .within = 1.0,
       .more =
           [](Peers& p) {
             const auto got = p.peer->requests();
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].method, "HEAD");
           }},
      {.name = "GeoObjectWithTrailingGarbage",
       .peer = [](Peers&) { return answer(wholeReply(200, geoReply("br", "Recife") + "<html>")); },
       .other = [] { return answer(wholeReply(200, kGeoCH)); },
       .setUp = geoServices,
       .call = geoLookup,
       .outcome = Eq(std::string("EU Winterthur")),
       .within = 1.0,
       .otherConnections = 1},
      {.name = "PublicIPWithNoBreakSpace",
       .peer = [](Peers&) { return answer(wholeReply(200, "198.51.100.7\u00a0\n")); },
       .setUp = publicIPService,
       .call = publicIP,
       .outcome = Eq(std::string("198.51.100.7")),
       .within = 1.0},
      // URLs that must fail before any request: a NUL would cut the URL
      // short, and without a scheme libcurl would guess one.
      {.name = "DownloadURLWithNul",
       .peer = [](Peers&) { return answer(wholeReply(404, "")); },
       .call =
           [](Peers& p, HttpClient&) {
             return download(p.peer->url("/agent") + std::string("\0.evil", 6));
           },
       .outcome = StartsWith("falha ao baixar:"),
       .within = 1.0,
       .connections = 0},
      {.name = "DownloadURLWithoutScheme",
       .peer = [](Peers&) { return answer(wholeReply(404, "")); },
       .call =
           [](Peers& p, HttpClient&) {
             return download("127.0.0.1:" + std::to_string(p.peer->port()) + "/agent");
           },
       .outcome = StartsWith("falha ao baixar:"),
       .within = 1.0,
       .connections = 0},
      {.name = "ClientURLWithNul",
       .peer = [](Peers&) { return answer(wholeReply(200, "{}")); },
       .call =
           [](Peers& p, HttpClient& client) {
             return describe(client.get(p.peer->url("/x") + std::string("\0y", 2)));
           },
       .outcome = StartsWith("error: "),
       .within = 1.0,
       .connections = 0},
      {.name = "PublicIPURLWithoutScheme",
       .peer = [](Peers&) { return answer(wholeReply(200, "198.51.100.7")); },
       .setUp =
           [](Peers& p) {
             p.env.set("AGENT_PUBLIC_IP_URL", "127.0.0.1:" + std::to_string(p.peer->port()) + "/x");
           },
       .call = publicIP,
       .outcome = Eq(fallbackIP),
       .within = 1.0,
       .connections = 0},
      {.name = "ControlPlaneURLWithoutScheme",
       .peer = [](Peers&) { return answer(wholeReply(200, kCommand)); },
       .setUp =
           [](Peers& p) {
             p.env.set("CONTROL_PLANE_URL", "127.0.0.1:" + std::to_string(p.peer->port()));
           },
       .call = heartbeat,
       .outcome = StartsWith("error: Post \""),
       .within = 1.0,
       .connections = 0},
      // TLS must not be left for plain HTTP on a redirect.
      {.name = "HttpsRedirectedToHttp",
       .peer = {},
       .other = [] { return answer(wholeReply(200, R"({"latest_version":"9.9.9"})")); },
       .setUp =
           [](Peers& p) {
             const auto& ca = testing::testCA();
             p.tls = std::make_unique<testing::TestServer>(ca.certFile, ca.keyFile);
             const std::string target = p.other->url("/agent/latest");
             p.tls->server().Get(".*", [target](const httplib::Request&, httplib::Response& res) {
               res.set_redirect(target, 302);
             });
             p.tls->start();
             p.env.set("SSL_CERT_FILE", ca.caFile).set("CONTROL_PLANE_URL", p.tls->baseURL());
           },
       .call = latestVersion,
       .outcome = StartsWith("error: Get \""),
       .within = 2.0,
       .otherConnections = 0},
      // Outside services must not lead the agent to a local address.
      {.name = "GeoRedirectedToLoopback",
       .peer = [](Peers& p) { return redirectTo(302, p.other->url("/")); },
       .other = [] { return answer(wholeReply(200, kGeoCH)); },
       .otherAddress = "127.0.0.2",
       .setUp = geoServicesWithoutOther,
       .call = geoLookup,
       .outcome = Eq(std::string("UNK ")),
       .within = 1.0,
       .connections = 1,
       .otherConnections = 0},
      {.name = "LatestVersionThenStall",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, 1000) + R"({"latest_version":"9.9.9"})"),
                 stallForever()};
       },
       .setUp = controlPlane,
       .call = latestVersion,
       .outcome = Eq("version 9.9.9"),
       .within = 1.0,
       .dropped = true},
      // A download goes to a sink, and its limit holds there too.
      {.name = "SinkEndlessBodyStopsAtLimit",
       .peer = [](Peers&) -> PeerScript {
         return {writeBytes(replyHead(200, std::nullopt, {{"Transfer-Encoding", "chunked"}})),
                 endless(chunk(std::string(64 * 1024, 'x')))};
       },
       .call =
           [](Peers& p, HttpClient& client) {
             HttpRequest request;
             request.url = p.peer->url("/agent");
             request.bodyLimit = 4 << 20;
             size_t got = 0;
             request.bodySink = [&got](long, std::string_view piece) {
               got += piece.size();
               return true;
             };
             const std::string outcome = describe(client.send(request));
             return outcome + " after " + std::to_string(got);
           },
       .outcome = HasSubstr("reply larger than 4194304 bytes"),
       .within = 2.0,
       .rssMB = 20},
  };
  // The echo service redirects to a peer on 127.0.0.1, named in ways that
  // a look at the name alone does not all catch.
  const std::pair<std::string, std::string> loopbackNames[] = {
      {"Localhost", "localhost"},
      {"ShortLoopback", "127.1"},
      {"MappedLoopback", "[::ffff:127.0.0.1]"},
  };
  for (const auto& [name, host] : loopbackNames) {
    out.push_back({.name = "PublicIPRedirectedTo" + name,
                   .peer =
                       [host = host](Peers& p) {
                         return redirectTo(
                             302, "http://" + host + ":" + std::to_string(p.other->port()) + "/");
                       },
                   .other = [] { return answer(wholeReply(200, "203.0.113.9")); },
                   .setUp = publicIPService,
                   .call = publicIP,
                   .outcome = Eq(fallbackIP),
                   .within = 1.0,
                   .otherConnections = 0});
  }
  return out;
}

class HttpFaults : public ::testing::TestWithParam<Row> {};

TEST_P(HttpFaults, Row) {
  const Row& row = GetParam();
  Peers p;
  if (row.other) p.other = std::make_unique<RawPeer>(row.other(), row.otherAddress);
  if (row.peer) p.peer = std::make_unique<RawPeer>(row.peer(p));
  if (row.setUp) row.setUp(p);
  HttpClient client(10s);  // as the main loop's

  std::string got;
  double took = 0;
  if (row.rssMB > 0) {
    const ChildRun run = runInChild([&] { return row.call(p, client); }, 60s);
    ASSERT_EQ(run.problem, "");
    got = run.result;
    took = run.seconds;
    RecordProperty("peakGrowthBytes", std::to_string(run.peakGrowth));
    EXPECT_LT(run.peakGrowth, row.rssMB << 20)
        << "peak RSS grew by " << run.peakGrowth / (1 << 20) << " MB";
  } else {
    const auto start = Clock::now();
    got = row.call(p, client);
    took = std::chrono::duration<double>(Clock::now() - start).count();
  }
  RecordProperty("seconds", std::to_string(took));
  // A body that should never have been read whole is not printed whole.
  if (got.size() > 400) got = got.substr(0, 400) + "... (" + std::to_string(got.size()) + " bytes)";
  EXPECT_THAT(got, row.outcome);
  EXPECT_LT(took, row.within);

  if (row.dropped == true) {
    EXPECT_TRUE(p.peer->waitClosedByClient(1, 1s)) << "the connection was kept";
  } else if (row.dropped == false) {
    EXPECT_EQ(p.peer->closedByClient(), 0);
  }
  if (row.connections >= 0) {
    EXPECT_EQ(p.peer->connections(), row.connections);
  }
  if (row.otherConnections >= 0) {
    EXPECT_EQ(p.other->connections(), row.otherConnections);
  }
  if (row.more) row.more(p);
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpFaults, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvok::faults
