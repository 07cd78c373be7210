#include "main/agent_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

// A control plane that records what reaches it, and when on the simulated
// clock that the loop runs on.
class FakeControlPlane {
 public:
  struct Event {
    std::string path;
    std::string body;
    Clock::SteadyTime at;
  };

  FakeControlPlane() {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      events_.push_back({req.path, req.body, clock.now()});
    };
    server_.server().Post("/agent/metrics", [record](const auto& req, auto& res) {
      record(req);
      res.status = 200;
    });
    server_.server().Post("/agent/command/response", [record](const auto& req, auto& res) {
      record(req);
      res.status = 200;
    });
    server_.server().Post("/agent/heartbeat", [this, record](const auto& req, auto& res) {
      record(req);
      std::chrono::seconds delay{0};
      {
        std::lock_guard lock(mu_);
        res.status = replyStatus_;
        res.set_content(replyBody_, "application/json");
        delay = heartbeatDelay_;
        heartbeatDelay_ = 0s;  // only the first heartbeat is slow
      }
      clock.advance(delay);  // the heartbeat takes that long
    });
    server_.server().Get(
        "/ip", [](const auto&, auto& res) { res.set_content("198.51.100.4\n", "text/plain"); });
    server_.start();
    env_.set("CONTROL_PLANE_URL", server_.baseURL())
        .set("AGENT_PUBLIC_IP_URL", server_.baseURL() + "/ip")
        .set("AGENT_REGION", "SA");
  }

  ~FakeControlPlane() { server_.stop(); }

  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    replyStatus_ = status;
    replyBody_ = std::move(body);
  }
  void slowFirstHeartbeat(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    heartbeatDelay_ = d;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  SimulatedClock clock;

 private:
  testing::TestServer server_;
  testing::EnvGuard env_;
  std::mutex mu_;
  std::vector<Event> events_;
  int replyStatus_ = 200;
  std::string replyBody_ = R"({"status":"ok"})";
  std::chrono::seconds heartbeatDelay_{0};
};

using testing::LogCapture;

// Runs the loop on `clock` for `howLong` of simulated time, then stops it
// once it sleeps beyond that; returns when that sleep would have ended.
std::vector<Clock::SteadyTime> runLoopFor(SimulatedClock& clock, std::chrono::seconds period,
                                          std::chrono::seconds howLong,
                                          const ServiceNotifier* notifier = nullptr) {
  std::jthread loop([&clock, period, notifier](std::stop_token stop) {
    runAgentLoop(clock, EngineClient::fromEnvironment(),
                 AgentLoopOptions{.period = period,
                                  .policy = {},
                                  .updatePlaces = {},
                                  .access = {},
                                  .status = {},
                                  .notifier = notifier},
                 stop);
  });
  clock.runUntil(clock.now() + howLong);
  // Real time for the cycles themselves, whose probes are not simulated.
  EXPECT_TRUE(clock.waitForSleepers(1, 120s)) << "the loop never slept past the end";
  return clock.sleeperDeadlines();
}

// Each ticker falls due on its own period; the heartbeat's is created a
// nanosecond after the metrics ticker's.
constexpr auto kSamePeriod = 1us;

std::string shortPath(const std::string& p) {
  if (p == "/agent/metrics") return "M";
  if (p == "/agent/heartbeat") return "H";
  return p;
}

TEST(AgentLoop, MetricsThenHeartbeatEachPeriodAndNothingAtStart) {
  FakeControlPlane plane;
  LogCapture logs;
  const auto period = 30s;
  const auto start = plane.clock.now();
  runLoopFor(plane.clock, period, 3 * period + period / 2);

  auto events = plane.events();
  std::string order;
  for (const auto& e : events) order += shortPath(e.path);
  EXPECT_EQ(order, "MHMHMH");
  ASSERT_FALSE(events.empty());
  EXPECT_GE(events.front().at - start, period);
  // Each pair sits on its own period.
  for (size_t i = 0; i < events.size(); ++i) {
    auto expected = start + static_cast<int>(i / 2 + 1) * period;
    EXPECT_LT(std::chrono::abs(events[i].at - expected), kSamePeriod) << i;
  }
  // Only the banner was logged.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Agent] Tarvok Node Agent started. Hostname: "), std::string::npos);
}

TEST(AgentLoop, SlowCycleIsFollowedByOneOfEachThenTheOldPhase) {
  FakeControlPlane plane;
  const auto period = 30s;
  plane.slowFirstHeartbeat(45s);  // the first heartbeat ends at 2.5 periods
  const auto start = plane.clock.now();
  runLoopFor(plane.clock, period, 3 * period + period / 2);

  auto events = plane.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(shortPath(events[0].path) + shortPath(events[1].path), "MH");
  // Right after the slow cycle: one of each, in either order, not two of either.
  EXPECT_NE(events[2].path, events[3].path);
  for (int i : {2, 3}) {
    EXPECT_LT(std::chrono::abs(events[i].at - (start + 2 * period + period / 2)), kSamePeriod) << i;
  }
  // Then the rhythm resumes on the old phase.
  EXPECT_EQ(shortPath(events[4].path) + shortPath(events[5].path), "MH");
  for (int i : {4, 5}) {
    EXPECT_LT(std::chrono::abs(events[i].at - (start + 3 * period)), kSamePeriod) << i;
  }
}

// The service manager's side: the datagrams the loop sent, in order (the
// kernel queues only the first few).
std::vector<std::string> drain(int fd) {
  std::vector<std::string> got;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

// Ready once when the loop starts; then, with a watchdog, pings often enough
// for it while the loop idles between periods, and the posts keep their
// schedule.
TEST(AgentLoop, ReportsReadyThenPingsWithinHalfTheWatchdogPeriod) {
  const std::string name = "@tarvok-loop-notify-" + std::to_string(::getpid());
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  for (const char* usec : {"", "4000000"}) {
    SCOPED_TRACE(usec);
    FakeControlPlane plane;
    auto notifier = ServiceNotifier::from(name, usec, "", ::getpid());
    ASSERT_TRUE(notifier.ok());
    const auto end = plane.clock.now() + 75s;
    const auto wakes = runLoopFor(plane.clock, 30s, 75s, &*notifier);

    std::string order;
    for (const auto& e : plane.events()) order += shortPath(e.path);
    EXPECT_EQ(order, "MHMH");
    const auto got = drain(manager);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "READY=1");
    const auto pings = std::count(got.begin(), got.end(), "WATCHDOG=1");
    ASSERT_EQ(wakes.size(), 1u);
    if (*usec) {
      EXPECT_GE(pings, 1);
      EXPECT_EQ(pings, static_cast<long>(got.size()) - 1);
      // Idle, it wakes to ping within half the watchdog period, not at the
      // next period.
      EXPECT_LE(wakes[0] - end, 2s);
    } else {
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(wakes[0] - end, 15s);
    }
  }
  ::close(manager);
}

TEST(AgentLoop, UnreachableControlPlaneLogsOneLinePerHeartbeat) {
  testing::EnvGuard env;
  env.set("CONTROL_PLANE_URL", "http://127.0.0.1:1")
      .set("AGENT_PUBLIC_IP_URL", "http://127.0.0.1:1/");
  env.set("AGENT_REGION", "SA");
  LogCapture logs;
  SimulatedClock clock;
  runLoopFor(clock, 30s, 75s);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);  // the banner and two heartbeats
  for (int i : {1, 2}) {
    EXPECT_NE(lines[i].find(
                  " [Heartbeat] Connection error: Post \"http://127.0.0.1:1/agent/heartbeat\": "),
              std::string::npos)
        << lines[i];
  }
}

TEST(HeartbeatCycle, RepliesThatRunNothing) {
  FakeControlPlane plane;
  HttpClient client(5s);
  HeartbeatProbes probes;
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {201, R"({"command_id":"c1","action":"frobnicate"})"},
      {204, ""},
      {200, "not json"},
      {200, ""},
      {200, R"({"command_id":"c1","action":"frobnicate","args":{"n":5}})"},
      {200, R"({"command_id":"c1","action":"frobnicate","update_available":"true"})"},
      {200, R"({"command_id":"c1","action":""})"},
      {500, R"({"command_id":"c1","action":"frobnicate"})"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    plane.reply(c.status, c.body);
    runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");
    EXPECT_TRUE(logs.lines().empty()) << c.body;
  }
  for (const auto& e : plane.events()) EXPECT_EQ(e.path, "/agent/heartbeat");
}

TEST(HeartbeatCycle, RunsTheCommandAndPostsItsResponseEachTime) {
  FakeControlPlane plane;
  HttpClient client(5s);
  HeartbeatProbes probes;
  plane.reply(200, R"({"status":"ok","Command_ID":"c7","ACTION":"frobnicate","target":"web"})");
  runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "vps-01");
  runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(),
                    "vps-01");  // the same command again runs again
  auto events = plane.events();
  ASSERT_EQ(events.size(), 4u);
  for (int i : {1, 3}) {
    EXPECT_EQ(events[i].path, "/agent/command/response");
    EXPECT_EQ(
        events[i].body,
        R"({"command_id":"c7","success":false,"output":"","error":"Ação 'frobnicate' não suportada"})");
  }
  // The heartbeat itself carries the host name twice and the fixed members.
  const auto& hb = events[0].body;
  EXPECT_EQ(hb.rfind(R"({"agent_id":"vps-01","hostname":"vps-01","public_ip":"198.51.100.4",)", 0),
            0u)
      << hb;
  EXPECT_NE(hb.find(R"("status":"ONLINE","region":"SA","city":"","state":"","country":"",)"
                    R"("country_code":"","latitude":0,"longitude":0,"version":"1.2.0",)"),
            std::string::npos)
      << hb;
}

// The exchange is done whatever the control plane made of it, and is told
// before the reply's command runs (a self-update waits for it; a command may
// take minutes).
TEST(HeartbeatCycle, TellsTheExchangeWhateverItsOutcomeBeforeTheCommand) {
  FakeControlPlane plane;
  HttpClient client(5s);
  HeartbeatProbes probes;
  struct Case {
    int status;  // 0: nobody listens
    const char* body;
  } cases[] = {
      {200, R"({"command_id":"c1","action":"frobnicate"})"},
      {204, ""},
      {503, "down"},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    plane.reply(c.status == 0 ? 200 : c.status, c.body);
    HttpClient unreachable(1s);
    testing::EnvGuard env;
    if (c.status == 0) env.set("CONTROL_PLANE_URL", "http://127.0.0.1:1");
    const size_t before = plane.events().size();
    int told = 0;
    size_t postsWhenTold = 0;
    runHeartbeatCycle(c.status == 0 ? unreachable : client, probes, EngineClient::fromEnvironment(),
                      "vps-01", {}, nullptr, [&] {
                        ++told;
                        postsWhenTold = plane.events().size() - before;
                      });
    EXPECT_EQ(told, 1);
    // Only the heartbeat had arrived, not the command's response.
    EXPECT_EQ(postsWhenTold, c.status == 0 ? 0u : 1u);
  }
}

TEST(HeartbeatCycle, AnnouncesOnlyANewerVersion) {
  FakeControlPlane plane;
  HttpClient client(5s);
  HeartbeatProbes probes;
  struct Case {
    const char* body;
    bool announced;
  } cases[] = {
      {R"({"update_available":true,"latest_version":"1.3.0"})", true},
      {R"({"update_available":true,"latest_version":"v1.2.1"})", true},
      {R"({"update_available":true,"latest_version":"1.2.0"})", false},
      {R"({"update_available":true,"latest_version":"1.1.9"})", false},
      {R"({"update_available":true,"latest_version":""})", false},
      {R"({"update_available":false,"latest_version":"1.3.0"})", false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    plane.reply(200, c.body);
    runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "h");
    auto lines = logs.lines();
    if (c.announced) {
      ASSERT_EQ(lines.size(), 1u) << c.body;
      EXPECT_NE(lines[0].find(" anunciada (sera aplicada na checagem diaria)\n"),
                std::string::npos);
      EXPECT_NE(lines[0].find(" [Update] Nova versao "), std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty()) << c.body;
    }
  }
}

// The announced version is the control plane's text: a line break in it is
// escaped, so the announcement stays one line.
TEST(HeartbeatCycle, AnAnnouncedVersionCannotAddALine) {
  FakeControlPlane plane;
  HttpClient client(5s);
  HeartbeatProbes probes;
  LogCapture logs;
  plane.reply(200, R"({"update_available":true,"latest_version":"1.3.0\n2026/01/01 00:00:00 )"
                   R"([Agent] Command forged-id done: action=logs target=web outcome=ok"})");
  runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), "h");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  EXPECT_EQ(logs.messages()[0],
            "[Update] Nova versao 1.3.0\\n2026/01/01 00:00:00 [Agent] Command forged-id done: "
            "action=logs target=web outcome=ok anunciada (sera aplicada na checagem diaria)");
}

// The state file as the loop leaves it: written at start, then after each
// cycle with what the cycle did; a directory it cannot write to is said once
// and the loop goes on.
TEST(AgentLoop, WritesTheStateFileAfterEachCycleAndSaysOnceWhenItCannot) {
  char pattern[] = "/tmp/tarvok-loop-state-XXXXXX";
  const std::string scratch = ::mkdtemp(pattern);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{scratch};

  const auto runWith = [](FakeControlPlane& plane, const std::string& runDir,
                          StatusRecorder& status, std::chrono::seconds howLong,
                          const std::function<void()>& atStart) {
    std::jthread loop([&](std::stop_token stop) {
      runAgentLoop(plane.clock, EngineClient::fromEnvironment(),
                   AgentLoopOptions{.period = 30s,
                                    .policy = {},
                                    .updatePlaces = UpdatePlaces{.stateDir = "", .runDir = runDir},
                                    .access = {},
                                    .status = &status,
                                    .notifier = nullptr},
                   stop);
    });
    ASSERT_TRUE(plane.clock.waitForSleepers(1, 60s));
    atStart();
    plane.clock.runUntil(plane.clock.now() + howLong);
    EXPECT_TRUE(plane.clock.waitForSleepers(1, 120s));
  };

  {
    FakeControlPlane plane;
    plane.reply(200, R"({"command_id":"c9","action":"frobnicate","target":"web"})");
    StatusRecorder status("1.2.0", 77, plane.clock.wallNow(), 30s);
    const std::string runDir = scratch + "/run";
    runWith(plane, runDir, status, 45s, [&] {
      // Before the first cycle: who runs, and nothing done yet.
      auto first = readStatusFile(runDir);
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(first->pid, 77);
      EXPECT_FALSE(first->heartbeat || first->metrics || first->command);
    });
    auto state = readStatusFile(runDir);
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE(state->heartbeat && state->metrics && state->command);
    EXPECT_EQ(state->heartbeat->outcome, "ok");
    EXPECT_EQ(state->heartbeat->httpStatus, 200);
    EXPECT_EQ(state->metrics->httpStatus, 200);
    EXPECT_EQ(state->command->id, "c9");
    EXPECT_EQ(state->command->action, "frobnicate");
    EXPECT_EQ(state->command->target, "web");
    EXPECT_EQ(state->command->outcome, "error");
    EXPECT_EQ(state->writtenAt, std::chrono::floor<std::chrono::seconds>(plane.clock.wallNow()));
  }
  {
    FakeControlPlane plane;
    LogCapture logs;
    std::ofstream(scratch + "/plain") << "";
    StatusRecorder status("1.2.0", 77, plane.clock.wallNow(), 30s);
    runWith(plane, scratch + "/plain/run", status, 95s, [] {});
    int said = 0;
    for (const auto& m : logs.messages()) {
      if (m.starts_with("[Agent] Falha ao gravar estado (tarvok-agent status): ")) ++said;
    }
    EXPECT_EQ(said, 1);
    int heartbeats = 0;
    for (const auto& e : plane.events()) heartbeats += e.path == "/agent/heartbeat";
    EXPECT_EQ(heartbeats, 3);
  }
}

}  // namespace
}  // namespace tarvok
