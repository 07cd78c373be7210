// The agent against an engine stand-in that fails in ways the real engine
// does not: the monitor must forget nothing over a failed listing, address
// no container by a name that is not text, and give up on a listing past
// its limit; and a huge log must cost the agent no more than the part of it
// that is kept.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/container_logs.h"
#include "engine/engine.h"
#include "faults/fault_peers.h"
#include "main/agent_loop.h"
#include "monitor/monitor.h"
#include "probes/metrics.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok::faults {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeEngine;

constexpr const char* kListing = "GET /containers/json?all=true&size=false";

// A record as the tests set and compare it: seen healthy, tries, alerted.
using Record = std::tuple<bool, int64_t, bool>;
using MonitorMaps = std::map<std::string, Record>;

MonitorMaps mapsOf(const MonitorState& s) {
  MonitorMaps out;
  for (const auto& [name, r] : s.containers) out[name] = {r.seenHealthy, r.tries, r.alerted};
  return out;
}

void setMaps(MonitorState& s, const MonitorMaps& maps) {
  for (const auto& [name, r] : maps) {
    MonitorRecord& record = s.containers[name];
    std::tie(record.seenHealthy, record.tries, record.alerted) = r;
  }
}

TEST(EngineFaults, AFailedListingLeavesTheMonitorStateAsItWas) {
  // A hung engine is cut off at a short read limit here; the limit itself
  // is the engine client's business (engine_fault_tests).
  EngineLimits quick;
  quick.read = 300ms;
  quick.action = 300ms;

  struct Case {
    std::string name;
    FakeEngine::Reply reply;
    bool hang = false;
  };
  FakeEngine::Reply hangUp;
  hangUp.hangUp = true;
  const std::vector<Case> cases = {
      {"hangs up", hangUp},
      {"never answers", {}, true},
      {"garbage", {200, "\x01garbage{", false}},
      {"error object", {500, R"({"message":"Something went wrong"})", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(FakeEngine::Script{{kListing, {c.reply}}});
    if (c.hang) engine.hang();
    // Alerts would land here.
    ScriptedControlPlane plane([](const auto&, int, httplib::Response&) {});
    // "web" has failed twice and was escalated; "db" is fine.
    MonitorState state;
    setMaps(state, {{"web", {true, 2, true}}, {"db", {true, 0, false}}});
    const MonitorMaps before = mapsOf(state);
    testing::LogCapture log;
    runMonitorPass(engine.client(quick), state, 3);

    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "[Monitor] Falha ao listar containers (docker socket acessivel?)"});
    EXPECT_TRUE(mapsOf(state) == before);
    EXPECT_EQ(engine.calls(), std::vector<std::string>{kListing}) << "nothing restarted";
    EXPECT_TRUE(plane.events().empty()) << "nothing escalated";
  }
}

TEST(EngineFaults, AContainerWhoseNameIsNotTextIsCountedButNeverAddressed) {
  // Names the engine never writes: as text they would read "null" and "7".
  const auto listing = [](const char* state) {
    return fmt::format(R"([{{"Names":[null],"State":"{0}"}},{{"Names":[7],"State":"{0}"}},)"
                       R"({{"Names":["/web"],"State":"{0}"}}])",
                       state);
  };
  constexpr const char* kCount = "GET /containers/json";
  constexpr const char* kRestart = "POST /containers/web/restart?t=10";
  // Asked while the listing tells no health check; none fails.
  constexpr const char* kUnhealthy =
      "GET /containers/json?filters=%7B%22health%22%3A%5B%22unhealthy%22%5D%7D";
  FakeEngine engine(FakeEngine::Script{
      {kCount, {{200, listing("running"), false}}},
      {kListing, {{200, listing("running"), false}, {200, listing("exited"), false}}},
      {kUnhealthy, {{200, "[]", false}}},
      {kRestart, {{204, "", false}}},
  });
  ScriptedControlPlane plane([](const auto&, int, httplib::Response&) {});
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());

  EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), 3);
  MonitorState state;
  testing::LogCapture log;
  runMonitorPass(EngineClient::fromEnvironment(), state, 3);  // all healthy
  runMonitorPass(EngineClient::fromEnvironment(), state, 3);  // all down
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[Monitor] problema em web: down (tentativa 1)",
                                "[Monitor] restart disparado em web",
                            }));
  EXPECT_EQ(engine.calls(),
            (std::vector<std::string>{kCount, kListing, kUnhealthy, kListing, kRestart}));
  EXPECT_TRUE(mapsOf(state) == (MonitorMaps{{"web", {true, 1, false}}}));
}

TEST(EngineFaults, AListingPastItsLimitIsNoListingAndCountsNothing) {
  // The stand-in writes on into a connection the agent has closed at the
  // limit; like the agent, this process then gets EPIPE, not SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // One container whose label fills the listing to the given size; its
  // "Status" tells its health, so the pass asks for no second listing.
  const auto listingOf = [](size_t size) {
    const std::string head =
        R"j([{"Names":["/big"],"State":"running","Status":"Up 1 hour (healthy)","Labels":{"big":")j";
    const std::string tail = R"("}}])";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  for (const size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    FakeEngine engine;  // every request gets the listing
    engine.reply(200, listingOf(kContainerListLimit + extra));
    ScriptedControlPlane plane([](const auto&, int, httplib::Response&) {});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());

    EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), extra == 0 ? 1 : 0);
    MonitorState state;
    setMaps(state, {{"web", {true, 0, false}}});
    const MonitorMaps before = mapsOf(state);
    testing::LogCapture log;
    runMonitorPass(EngineClient::fromEnvironment(), state, 3);
    if (extra == 0) {
      EXPECT_TRUE(log.messages().empty());
      EXPECT_TRUE(mapsOf(state) == (MonitorMaps{{"big", {true, 0, false}}}));
    } else {
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{
                    "[Monitor] Falha ao listar containers (docker socket acessivel?)"});
      EXPECT_TRUE(mapsOf(state) == before);
    }
  }
}

// One line of a log stand-in: `size` bytes of one letter ending in a line
// break, as one frame on `stream`.
struct LogLine {
  char letter;
  size_t size;
  char stream = 1;
};

std::string frameHeader(char stream, size_t length) {
  std::string h{stream, 0, 0, 0};
  for (int shift : {24, 16, 8, 0}) h += static_cast<char>(length >> shift);
  return h;
}
std::string framed(const LogLine& line) {
  return frameHeader(line.stream, line.size) + std::string(line.size - 1, line.letter) + '\n';
}

// An engine stand-in that answers every request with a log stream written as
// it is made, so the log never exists whole in this process: what the
// exchange costs in memory is the agent's doing.
class StreamingLogEngine {
 public:
  explicit StreamingLogEngine(std::vector<LogLine> lines) : lines_(std::move(lines)) {
    char tmpl[] = "/tmp/tarvok-log-engine-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ + "/docker.sock").c_str(), sizeof addr.sun_path - 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("log engine: could not listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingLogEngine() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listenFd_, wake_[0], wake_[1]}) ::close(fd);
    std::filesystem::remove_all(dir_);
  }
  StreamingLogEngine(const StreamingLogEngine&) = delete;
  StreamingLogEngine& operator=(const StreamingLogEngine&) = delete;

  std::string dockerHost() const { return "unix://" + dir_ + "/docker.sock"; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }
  void answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // Delimited by the end of the connection, like a log read to its end.
    if (!send(fd,
              "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
              "Connection: close\r\n\r\n")) {
      return;
    }
    for (const LogLine& line : lines_) {
      if (!send(fd, frameHeader(line.stream, line.size))) return;
      const std::string fill(std::min<size_t>(line.size - 1, 1 << 20), line.letter);
      for (size_t left = line.size - 1; left > 0;) {
        const size_t n = std::min(left, fill.size());
        if (!send(fd, std::string_view(fill).substr(0, n))) return;
        left -= n;
      }
      if (!send(fd, "\n")) return;
    }
  }
  static bool send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::vector<LogLine> lines_;
  std::string dir_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A log as it reads inside a JSON string (letters, line breaks, the note and
// frame headers only): a header byte from 0x80 up is no UTF-8 and reads as
// U+FFFD, the note's two-byte letter stays.
std::string inJson(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xC2 && b <= 0xDF && i + 1 < raw.size() &&
        (static_cast<unsigned char>(raw[i + 1]) & 0xC0) == 0x80) {
      out += raw.substr(i, 2);
      ++i;
    } else if (b >= 0x80) {
      out += "\\ufffd";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\b') {
      out += "\\b";
    } else if (b < 0x20) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

TEST(EngineFaults, AHugeLogIsCutToItsLastWholeFramesInTheCommandResponse) {
  constexpr size_t kHalfMiB = 512 * 1024;
  const std::string note = frameHeader(2, kLogCutNote.size()) + std::string(kLogCutNote);
  struct Case {
    std::string name;
    std::vector<LogLine> lines;
    std::string kept;
  };
  std::vector<Case> cases;
  {
    Case small{"a small log is posted byte for byte", {{'h', 6}, {'e', 5, 2}}, ""};
    for (const LogLine& l : small.lines) small.kept += framed(l);
    cases.push_back(std::move(small));
  }
  {
    // 100 lines, as the agent asks for, of half a MiB each: 7 fit in 4 MiB
    // with their headers, the 8th would pass it by 64 bytes.
    Case lines{"100 lines of half a MiB", {}, note};
    for (size_t i = 0; i < 100; ++i) {
      lines.lines.push_back({static_cast<char>('a' + i % 26), kHalfMiB});
    }
    for (size_t i = 93; i < 100; ++i) lines.kept += framed(lines.lines[i]);
    cases.push_back(std::move(lines));
  }
  {
    // One line of 100 MB after a short one: its last bytes, as one frame.
    constexpr size_t kKept = kLogOutputLimit - 8;
    cases.push_back({"one line of 100 MB",
                     {{'s', 10}, {'x', 100'000'000}},
                     note + frameHeader(1, kKept) + std::string(kKept - 1, 'x') + '\n'});
  }
  {
    // The same of bytes that are no UTF-8, each written as \ufffd: as many
    // of its last bytes as fit 8 MiB of JSON beside the note's frame (78
    // bytes written) and a header (48 at most), its line break taking 2.
    const std::string binaryNote =
        frameHeader(2, kLogEncodedCutNote.size()) + std::string(kLogEncodedCutNote);
    constexpr size_t kKept = (kLogEncodedLimit - 78 - 48 - 2) / 6 + 1;
    cases.push_back({"one line of 100 MB that is no text",
                     {{'s', 10}, {'\xFF', 100'000'000}},
                     binaryNote + frameHeader(1, kKept) + std::string(kKept - 1, '\xFF') + '\n'});
  }

  ScriptedControlPlane plane([](const auto& req, int, httplib::Response& res) {
    if (req.path == "/agent/heartbeat") {
      res.set_content(R"({"command_id":"c9","action":"logs","target":"web"})", "application/json");
    }
  });
  HttpClient client(10s);
  HeartbeatProbes probes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string want =
        R"({"command_id":"c9","success":true,"output":")" + inJson(c.kept) + R"("})";
    StreamingLogEngine engine(c.lines);
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());

    const long before = peakRSS(true);
    const auto start = Clock::now();
    runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");
    const double took = secondsBetween(start, Clock::now());
    const long peak = peakRSS();

    const auto responses = plane.posts("/agent/command/response");
    ASSERT_EQ(responses.size(), i + 1);
    EXPECT_TRUE(responses[i].body == want)
        << "posted " << responses[i].body.size() << " bytes, expected " << want.size();
    // The log's JSON within its limit, the rest of the response around it.
    EXPECT_LE(responses[i].body.size(), kLogEncodedLimit + 64);

    // What the exchange cost this process, the control plane's copies of
    // the post included; the log itself is never held.
    size_t logSize = 0;
    for (const LogLine& l : c.lines) logSize += l.size + 8;
    const double grewMB = static_cast<double>(peak - before) / (1 << 20);
    std::printf("%s (%.0f MB): response posted in %.1f s; peak RSS grew by %.0f MB\n",
                c.name.c_str(), static_cast<double>(logSize) / (1 << 20), took, grewMB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A few copies of the 4 MiB that are kept, whatever the log's size.
    EXPECT_LT(grewMB, 40);
#endif
  }
}

}  // namespace
}  // namespace tarvok::faults
