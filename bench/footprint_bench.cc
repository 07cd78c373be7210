// CPU cost of one metrics sample and of the agent's two 30-second cycles.
//
// The control plane, the public-IP echo and the geolocation service are
// canned local peers (HTTP and HTTPS) in a child process forked before any
// thread starts, so their work never lands on this process. The container
// engine is the one DOCKER_HOST names when the program starts (bench/micro
// starts a private one); the cycle benchmarks need it and run two
// containers on it.
//
//   tarvok_bench [benchmark flags]
//   tarvok_bench --once <op> <count> [gap-ms]   runs one operation <count>
//       times outside the benchmark library: for callgrind,
//       valgrind --tool=callgrind --toggle-collect='*benchOnce*' ...
//       or, with a gap, spaced out and with each round's CPU printed.
//       <op>: floor, collect, count, metrics, heartbeat, both (the last
//       three with -tls for the HTTPS peer).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "controlplane/controlplane.h"
#include "main/agent_loop.h"
#include "probes/geo.h"
#include "probes/inventory.h"
#include "probes/metrics.h"
#include "support/test_engine.h"
#include "support/test_server.h"
#include "support/tls_ca.h"

namespace {

using namespace tarvok;
// The project's test peers and containers (the test framework has a
// namespace of the same name).
namespace support = tarvok::testing;

// ---- peers -----------------------------------------------------------------

struct Peers {
  pid_t pid = -1;
  int keepAlive = -1;  // the child exits when this pipe closes
  int httpPort = 0;
  int httpsPort = 0;
};
Peers peers;

// The engine named at start; empty when none answered.
std::string engineHost;
constexpr const char* kNoEngine = "unix:///nonexistent/tarvok-bench/docker.sock";
// This host's own files, as the agent reads them.
const HostFiles kHost;

constexpr const char* kHeartbeatReply = R"({"status":"ok","update_available":false})";
constexpr const char* kGeoReply =
    R"({"country_code":"DE","country":"Germany","region":"Hesse","city":"Frankfurt",)"
    R"("latitude":50.11,"longitude":8.68})";

void addRoutes(httplib::Server& s) {
  // A control plane keeps an idle connection well past the 30-second period;
  // the library's default of five requests per connection would make the
  // client reconnect and measure handshakes that the agent does not make.
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(120);
  s.Post("/agent/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kHeartbeatReply, "application/json");
  });
  s.Post("/agent/metrics",
         [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  s.Get("/ip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("198.51.100.4\n", "text/plain");
  });
  s.Get("/geo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGeoReply, "application/json");
  });
}

// Forks the peer process; must run before any thread exists.
void startPeers(const support::TestCA& ca) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    support::TestServer http;
    support::TestServer https(ca.certFile, ca.keyFile);
    addRoutes(http.server());
    addRoutes(https.server());
    http.start();
    https.start();
    const int p[2] = {http.port(), https.port()};
    if (::write(ports[1], p, sizeof p) != sizeof p) ::_exit(1);
    char c;
    while (::read(alive[0], &c, 1) > 0) {
    }
    http.stop();
    https.stop();
    ::_exit(0);  // the CA files belong to the parent
  }
  ::close(ports[1]);
  ::close(alive[0]);
  int p[2] = {0, 0};
  if (::read(ports[0], p, sizeof p) != sizeof p) {
    std::fprintf(stderr, "bench: the peer process did not start\n");
    std::exit(1);
  }
  ::close(ports[0]);
  peers.pid = pid;
  peers.keepAlive = alive[1];
  peers.httpPort = p[0];
  peers.httpsPort = p[1];
}

void stopPeers() {
  if (peers.pid < 0) return;
  ::close(peers.keepAlive);
  int status = 0;
  ::waitpid(peers.pid, &status, 0);
  peers.pid = -1;
}

std::string baseURL(bool tls) {
  return tls ? "https://localhost:" + std::to_string(peers.httpsPort)
             : "http://127.0.0.1:" + std::to_string(peers.httpPort);
}

// Points the agent's outbound settings at the HTTP or HTTPS peer.
void usePeer(bool tls) {
  const std::string base = baseURL(tls);
  ::setenv("CONTROL_PLANE_URL", base.c_str(), 1);
  ::setenv("AGENT_PUBLIC_IP_URL", (base + "/ip").c_str(), 1);
  const std::string geo = base + "/geo";
  ::setenv("AGENT_GEO_URLS", (geo + "," + geo + "," + geo).c_str(), 1);
  ::unsetenv("AGENT_REGION");  // the region comes from the lookup
}

// ---- CPU accounting ----------------------------------------------------------

double seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double threadCPUSeconds() {
  rusage u;
  ::getrusage(RUSAGE_THREAD, &u);
  return seconds(u);
}
double processCPUSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double threadClockSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
long pageFaults() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// ---- the raw floor of a metrics sample --------------------------------------

// The files a sample reads, in no particular order.
constexpr const char* kSampleFiles[] = {"/proc/meminfo", "/proc/net/tcp", "/proc/version",
                                        "/proc/stat",    "/proc/loadavg", "/proc/uptime",
                                        "/proc/net/dev"};

// What a sample cannot avoid: read each file to its end, list /proc, one
// statfs. Nothing is parsed or kept.
size_t sampleFloor() {
  char buf[4096];
  size_t total = 0;
  for (const char* path : kSampleFiles) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    ::close(fd);
  }
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(dir)) total += static_cast<size_t>(e->d_name[0]);
    ::closedir(dir);
  }
  struct statfs st;
  if (::statfs("/", &st) == 0) total += static_cast<size_t>(st.f_bfree);
  return total;
}

// ---- benchmarks --------------------------------------------------------------

// The socket table is the largest file a sample reads, and its size is the
// host's: each sample benchmark shows how many entries it had.
void tcpCounter(benchmark::State& state) {
  state.counters["tcp_entries"] = static_cast<double>(getActiveTCPConnections(kHost));
}

void BM_SampleFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sampleFloor());
  tcpCounter(state);
}
BENCHMARK(BM_SampleFloor)->Unit(benchmark::kMicrosecond);

// The socket table alone: the host-dependent part of the floor. The kernel
// walks its whole connection hash table (sized by the host's memory) for the
// read that returns the entries and again for the one that finds the end.
void BM_TcpTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getActiveTCPConnections(kHost));
  tcpCounter(state);
}
BENCHMARK(BM_TcpTable)->Unit(benchmark::kMicrosecond);

// The sample with the engine unreachable: its request fails at connect.
void BM_CollectNoEngine(benchmark::State& state) {
  ::setenv("DOCKER_HOST", kNoEngine, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(collectDetailedMetrics(kHost, EngineClient::fromEnvironment()));
  tcpCounter(state);
}
BENCHMARK(BM_CollectNoEngine)->Unit(benchmark::kMicrosecond);

// What the unreachable engine still costs inside the sample above.
void BM_ContainerCountNoEngine(benchmark::State& state) {
  ::setenv("DOCKER_HOST", kNoEngine, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
}
BENCHMARK(BM_ContainerCountNoEngine)->Unit(benchmark::kMicrosecond);

bool useEngine(benchmark::State& state) {
  if (engineHost.empty()) {
    state.SkipWithError("no engine: start one and set DOCKER_HOST (see bench/micro)");
    return false;
  }
  ::setenv("DOCKER_HOST", engineHost.c_str(), 1);
  return true;
}

// The container count against the real engine with two running containers.
// The engine's own work is in another process; the process CPU time shown is
// this process's side of the request (any resolver thread included).
void BM_ContainerCount(benchmark::State& state) {
  if (!useEngine(state)) return;
  if (getDockerActiveContainersCount(EngineClient::fromEnvironment()) < 2) {
    state.SkipWithError("the engine lists fewer than two running containers");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
}
BENCHMARK(BM_ContainerCount)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

enum class Cycle { Heartbeat, Metrics, Both, BothWithState };

// Where the state file goes: a memory file system, as /run is on a host.
std::string benchRunDir() {
  static const struct RunDir {
    RunDir() {
      path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
             "/tarvok-bench-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) path = "/tmp";
    }
    ~RunDir() {
      ::unlink(statusFilePath(path).c_str());
      ::rmdir(path.c_str());
    }
    std::string path;
  } dir;
  return dir.path;
}

// The loop's reports and its state file after each cycle, as the agent runs
// them.
StatusRecorder& benchStatus() {
  static StatusRecorder status("1.2.0", ::getpid(), std::chrono::system_clock::now(),
                               std::chrono::seconds(30));
  return status;
}

void writeBenchState() {
  benchmark::DoNotOptimize(
      writeStatusFile(benchRunDir(), benchStatus().snapshot(std::chrono::system_clock::now())));
}

void runCycle(Cycle c, HttpClient& client, HeartbeatProbes& probes, const std::string& hostname) {
  StatusRecorder* status = c == Cycle::BothWithState ? &benchStatus() : nullptr;
  if (c != Cycle::Heartbeat) {
    runMetricsCycle(client, probes.host, EngineClient::fromEnvironment(), status);
    if (status != nullptr) writeBenchState();
  }
  if (c != Cycle::Metrics) {
    runHeartbeatCycle(client, probes, EngineClient::fromEnvironment(), hostname, {}, status);
    if (status != nullptr) writeBenchState();
  }
}

// One cycle against the peer over HTTP (arg 0) or HTTPS (arg 1) with one
// client kept across cycles, as the agent's loop keeps it. cpu_time is the
// process's CPU (the peers run in their own process); thread_cpu_us is this
// thread alone, from getrusage(RUSAGE_THREAD).
void cycleBenchmark(benchmark::State& state, Cycle c) {
  if (!useEngine(state)) return;
  usePeer(state.range(0) != 0);
  HttpClient client(std::chrono::seconds(10));
  const std::string hostname = getHostname();
  // The first round opens the connection and runs the one-off location
  // lookup; neither belongs to the steady cost.
  HeartbeatProbes probes;
  Result<HttpResponse> probe =
      postMetrics(client, collectDetailedMetrics(kHost, EngineClient::fromEnvironment()));
  if (!probe.ok() || probe->status != 200) {
    state.SkipWithError("the control-plane peer did not accept a metrics post");
    return;
  }
  runCycle(c, client, probes, hostname);
  if (c != Cycle::Metrics && probes.geo.info().City != "Frankfurt") {
    state.SkipWithError("the location lookup did not reach the peer");
    return;
  }
  double threadCPU = 0;
  for (auto _ : state) {
    const double before = threadCPUSeconds();
    runCycle(c, client, probes, hostname);
    threadCPU += threadCPUSeconds() - before;
  }
  state.counters["thread_cpu_us"] =
      benchmark::Counter(threadCPU * 1e6 / static_cast<double>(state.iterations()));
  state.counters["tcp_entries"] = static_cast<double>(getActiveTCPConnections(kHost));
}

void BM_HeartbeatCycle(benchmark::State& state) {
  cycleBenchmark(state, Cycle::Heartbeat);
}
void BM_MetricsCycle(benchmark::State& state) {
  cycleBenchmark(state, Cycle::Metrics);
}
void BM_BothCycles(benchmark::State& state) {
  cycleBenchmark(state, Cycle::Both);
}
// The same with the state file for `tarvok-agent status` written after each
// cycle; side by side with BM_BothCycles in one run.
void BM_BothCyclesWithState(benchmark::State& state) {
  cycleBenchmark(state, Cycle::BothWithState);
}
BENCHMARK(BM_MetricsCycle)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_HeartbeatCycle)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_BothCycles)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

BENCHMARK(BM_BothCyclesWithState)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// One write of the state file alone, filled as after a command, a monitor
// pass with escalations and a daily check.
void BM_StatusFileWrite(benchmark::State& state) {
  StatusRecorder status("1.2.0", ::getpid(), std::chrono::system_clock::now(),
                        std::chrono::seconds(30));
  const auto now = std::chrono::system_clock::now();
  status.heartbeat(PostStatus{.at = now, .outcome = "ok", .httpStatus = 200, .error = ""});
  status.metrics(PostStatus{.at = now, .outcome = "ok", .httpStatus = 200, .error = ""});
  status.command(CommandStatus{.at = now,
                               .id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                               .action = "restart",
                               .target = "web-frontend-1",
                               .outcome = "ok",
                               .durationMs = 1234});
  status.monitor(MonitorStatus{.enabled = true,
                               .intervalSeconds = 30,
                               .maxTries = 3,
                               .lastPass = now,
                               .listingFailed = false,
                               .watched = 40,
                               .failing = 2,
                               .escalated = 3,
                               .escalatedNames = {"api-1", "queue-worker-2", "web-frontend-1"}});
  status.nextDailyCheck(now + std::chrono::hours(10));
  status.dailyCheck(now - std::chrono::hours(14), "current", "1.2.0", "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeStatusFile(benchRunDir(), status.snapshot(now)));
  }
}
BENCHMARK(BM_StatusFileWrite)->Unit(benchmark::kMicrosecond);

// ---- one operation, for callgrind --------------------------------------------

struct OnceState {
  std::unique_ptr<HttpClient> client;
  HeartbeatProbes probes;
  std::string hostname;
};

// Not inlined: callgrind starts and stops collecting at this function.
__attribute__((noinline)) void benchOnce(const std::string& op, OnceState& s) {
  if (op == "floor") {
    benchmark::DoNotOptimize(sampleFloor());
  } else if (op == "collect") {
    benchmark::DoNotOptimize(collectDetailedMetrics(kHost, EngineClient::fromEnvironment()));
  } else if (op == "count") {
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
  } else if (op == "metrics" || op == "metrics-tls") {
    runMetricsCycle(*s.client, s.probes.host, EngineClient::fromEnvironment());
  } else if (op == "heartbeat" || op == "heartbeat-tls") {
    runHeartbeatCycle(*s.client, s.probes, EngineClient::fromEnvironment(), s.hostname);
  } else if (op == "both" || op == "both-tls") {
    runMetricsCycle(*s.client, s.probes.host, EngineClient::fromEnvironment());
    runHeartbeatCycle(*s.client, s.probes, EngineClient::fromEnvironment(), s.hostname);
  }
}

int runOnce(const std::string& op, int count, int gapMs) {
  const bool cycle = op.find("metrics") == 0 || op.find("heartbeat") == 0 || op.find("both") == 0;
  if (op == "floor" || op == "collect") {
    ::setenv("DOCKER_HOST", kNoEngine, 1);
  } else if (op != "count" && !cycle) {
    std::fprintf(stderr, "bench: unknown operation %s\n", op.c_str());
    return 2;
  }
  OnceState s;
  if (cycle) {
    usePeer(op.size() > 4 && op.compare(op.size() - 4, 4, "-tls") == 0);
    s.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
    s.hostname = getHostname();
    // Warm-up outside the collected function: connection and location.
    runMetricsCycle(*s.client, s.probes.host, EngineClient::fromEnvironment());
    runHeartbeatCycle(*s.client, s.probes, EngineClient::fromEnvironment(), s.hostname);
  } else {
    benchOnce(op, s);  // first-use costs (one-time initialisation) out of the count
  }
  if (gapMs <= 0) {
    for (int i = 0; i < count; ++i) benchOnce(op, s);
    return 0;
  }
  // Spaced out, as the agent runs them: caches go cold in between. Each
  // round's CPU is printed (this thread; the process, resolver threads
  // included).
  double threadTotal = 0, processTotal = 0;
  long faultTotal = 0;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    const double t0 = threadClockSeconds(), p0 = processCPUSeconds();
    const long f0 = pageFaults();
    benchOnce(op, s);
    const double t = threadClockSeconds() - t0, p = processCPUSeconds() - p0;
    const long f = pageFaults() - f0;
    threadTotal += t;
    processTotal += p;
    faultTotal += f;
    std::printf("%s round %d: thread %.0f us, process %.0f us, %ld page faults\n", op.c_str(),
                i + 1, t * 1e6, p * 1e6, f);
  }
  std::printf("%s mean of %d rounds %d ms apart: thread %.0f us, process %.0f us, %ld faults\n",
              op.c_str(), count, gapMs, threadTotal / count * 1e6, processTotal / count * 1e6,
              faultTotal / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* host = std::getenv("DOCKER_HOST")) engineHost = host;
  const support::TestCA& ca = support::testCA();
  // Trust the throw-away CA through a hashed certificate directory, the way a
  // host's own CAs are found when SSL_CERT_FILE is not set: a certificate is
  // loaded when a chain needs it, no bundle is parsed per connection.
  const std::string certDir = ca.dir + "/certs";
  const std::string rehash = "mkdir -p " + certDir + " && cp " + ca.caFile + " " + certDir +
                             "/ && openssl rehash " + certDir + " >/dev/null 2>&1";
  if (std::system(rehash.c_str()) != 0) {
    std::fprintf(stderr, "bench: could not make the certificate directory\n");
    return 1;
  }
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", certDir.c_str(), 1);
  startPeers(ca);
  initHttp();
  getProcessorCount();

  int rc = 0;
  {
    // Two running containers for the engine-backed benchmarks.
    std::vector<std::unique_ptr<support::ScopedContainer>> containers;
    if (!engineHost.empty()) {
      for (const char* name : {"tarvok-bench-1", "tarvok-bench-2"}) {
        support::forceRemoveContainer(name);
        support::ContainerSetup setup;
        setup.name = name;
        containers.push_back(std::make_unique<support::ScopedContainer>(setup));
      }
    }
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--once") {
      rc = runOnce(argv[2], std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
    if (!engineHost.empty()) ::setenv("DOCKER_HOST", engineHost.c_str(), 1);
  }
  stopPeers();
  return rc;
}
