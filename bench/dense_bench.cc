// CPU per container listing on a dense host: one metrics sample's container
// count and one monitor pass, against a stand-in engine (bench/dense_peers.py)
// listing 0, 1,000 or 5,000 running containers of about 1.5 KB each, and
// against a few ordinary ones beside a tenant whose single label is 8 MiB.
// The 1,000 and 5,000 listings are also served without health in "Status",
// as Podman writes them: a pass then also reads the engine's listing of
// unhealthy containers (health_in_status:0).
//
//   tarvok_dense_bench [benchmark flags]
//   tarvok_dense_bench --once count|pass <containers> <label-mib> <rounds> [plain]
//       runs one operation outside the benchmark library, for callgrind
//       (plain: the listing without health in "Status"):
//       valgrind --tool=callgrind --toggle-collect='*denseOnce*' ...
//
// Each listing has its own engine process, started before the benchmarks, so
// the engine's work never lands on this process. The CPU column is this
// process's CPU per listing handled (request, transfer and reading);
// us_per_container is the same divided by the containers listed, which stays
// flat when the cost is linear in the count; faults are the page faults per
// listing (memory taken from the system afresh).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "monitor/monitor.h"
#include "probes/metrics.h"

extern char** environ;

namespace {

using namespace tarvok;

// ---- stand-in engines ----------------------------------------------------------

struct Engine {
  Engine(int64_t n, int64_t mib, bool health = true)
      : containers(n), labelMiB(mib), healthInStatus(health) {}
  int64_t containers;   // ordinary containers listed
  int64_t labelMiB;     // the one huge label, when not 0
  bool healthInStatus;  // "Status" tells each health check
  std::string socket;
  pid_t pid = -1;
  double replyBytes = 0;

  int64_t listed() const { return containers + (labelMiB > 0 ? 1 : 0); }
};

// The listings measured: benchmark arguments (containers, label MiB, health
// in "Status").
std::vector<Engine> engines = {{0, 0},           {1000, 0},        {5000, 0},
                               {1000, 0, false}, {5000, 0, false}, {5, 8}};
std::string workDir;

bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool startEngines() {
  char tmpl[] = "/tmp/tarvok-dense.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  workDir = tmpl;
  const std::string script = std::string(TARVOK_BENCH_SOURCE_DIR) + "/dense_peers.py";
  for (Engine& e : engines) {
    e.socket = workDir + "/engine-" + std::to_string(e.containers) + "-" +
               std::to_string(e.labelMiB) + (e.healthInStatus ? "" : "-plain") + ".sock";
    std::vector<std::string> args = {"python3", script, "engine", e.socket,
                                     std::to_string(e.containers)};
    if (!e.healthInStatus) args.push_back("--no-health-status");
    if (e.labelMiB > 0) {
      args.push_back("--huge-label");
      args.push_back(std::to_string(e.labelMiB));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&e.pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      return false;
    }
  }
  // Building a listing of thousands takes the engine a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (Engine& e : engines) {
    while (!connects(e.socket)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream size(e.socket + ".bytes");
    size >> e.replyBytes;
  }
  return true;
}

void stopEngines() {
  for (Engine& e : engines) {
    if (e.pid <= 0) continue;
    ::kill(e.pid, SIGTERM);
    int status = 0;
    ::waitpid(e.pid, &status, 0);
  }
  for (const Engine& e : engines) {
    ::unlink(e.socket.c_str());
    ::unlink((e.socket + ".bytes").c_str());
  }
  if (!workDir.empty()) ::rmdir(workDir.c_str());
}

// Points DOCKER_HOST at the engine the benchmark's arguments name.
const Engine* useEngine(benchmark::State& state) {
  for (const Engine& e : engines) {
    if (e.containers == state.range(0) && e.labelMiB == state.range(1) &&
        e.healthInStatus == (state.range(2) != 0)) {
      ::setenv("DOCKER_HOST", ("unix://" + e.socket).c_str(), 1);
      return &e;
    }
  }
  state.SkipWithError("no engine for these arguments");
  return nullptr;
}

double processCPUSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long pageFaults() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// Taken around the timed loop.
struct Usage {
  double cpu = processCPUSeconds();
  long faults = pageFaults();
};

void listingCounters(benchmark::State& state, const Engine& e, const Usage& before) {
  const double cpuSeconds = processCPUSeconds() - before.cpu;
  state.counters["faults"] = benchmark::Counter(static_cast<double>(pageFaults() - before.faults),
                                                benchmark::Counter::kAvgIterations);
  state.counters["containers"] = static_cast<double>(e.listed());
  state.counters["reply_kB"] = e.replyBytes / 1000;
  if (e.listed() > 0 && state.iterations() > 0) {
    state.counters["us_per_container"] = cpuSeconds * 1e6 /
                                         static_cast<double>(state.iterations()) /
                                         static_cast<double>(e.listed());
  }
}

// ---- benchmarks --------------------------------------------------------------

// The metrics sample's count of running containers.
void BM_ContainerCount(benchmark::State& state) {
  const Engine* e = useEngine(state);
  if (e == nullptr) return;
  if (getDockerActiveContainersCount(EngineClient::fromEnvironment()) != e->listed()) {
    state.SkipWithError("the count does not match the listing");
    return;
  }
  const Usage before;
  for (auto _ : state)
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
  listingCounters(state, *e, before);
}

// One monitor pass over the full listing. Every container is running, one in
// eight unhealthy but never seen healthy: the pass reads and remembers each
// one and restarts none, as on a host where nothing changes between passes.
void BM_MonitorPass(benchmark::State& state) {
  const Engine* e = useEngine(state);
  if (e == nullptr) return;
  MonitorState monitor;
  runMonitorPass(EngineClient::fromEnvironment(), monitor, 3);  // the first pass fills the maps
  if (static_cast<int64_t>(monitor.containers.size()) != e->listed()) {
    state.SkipWithError("the pass did not see every listed container");
    return;
  }
  const Usage before;
  for (auto _ : state) runMonitorPass(EngineClient::fromEnvironment(), monitor, 3);
  listingCounters(state, *e, before);
}

void listings(benchmark::internal::Benchmark* b) {
  b->ArgNames({"containers", "label_mib", "health_in_status"});
  for (const Engine& e : engines) b->Args({e.containers, e.labelMiB, e.healthInStatus ? 1 : 0});
  b->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
}
BENCHMARK(BM_ContainerCount)->Apply(listings);
BENCHMARK(BM_MonitorPass)->Apply(listings);

// ---- one operation, for callgrind --------------------------------------------

// Not inlined: callgrind starts and stops collecting at this function.
__attribute__((noinline)) void denseOnce(bool pass, MonitorState& monitor) {
  if (pass) {
    runMonitorPass(EngineClient::fromEnvironment(), monitor, 3);
  } else {
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
  }
}

int runOnce(const std::string& op, int64_t containers, int64_t labelMiB, int rounds,
            bool healthInStatus) {
  if (op != "count" && op != "pass") {
    std::fprintf(stderr, "dense bench: unknown operation %s\n", op.c_str());
    return 2;
  }
  for (const Engine& e : engines) {
    if (e.containers != containers || e.labelMiB != labelMiB ||
        e.healthInStatus != healthInStatus) {
      continue;
    }
    ::setenv("DOCKER_HOST", ("unix://" + e.socket).c_str(), 1);
    MonitorState monitor;
    // First-use costs and the first pass's filling of the maps out of the count.
    runMonitorPass(EngineClient::fromEnvironment(), monitor, 3);
    benchmark::DoNotOptimize(getDockerActiveContainersCount(EngineClient::fromEnvironment()));
    for (int i = 0; i < rounds; ++i) denseOnce(op == "pass", monitor);
    return 0;
  }
  std::fprintf(stderr, "dense bench: no engine lists %lld containers with a %lld MiB label\n",
               static_cast<long long>(containers), static_cast<long long>(labelMiB));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent's main sets it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before any thread starts.
  if (!startEngines()) {
    std::fprintf(stderr, "dense bench: the stand-in engines did not start\n");
    stopEngines();
    return 1;
  }
  initHttp();
  // A monitor alert would go nowhere (none is sent: nothing is restarted).
  ::setenv("CONTROL_PLANE_URL", "http://127.0.0.1:9", 1);
  int rc = 0;
  if ((argc == 6 || (argc == 7 && std::string(argv[6]) == "plain")) &&
      std::string(argv[1]) == "--once") {
    rc = runOnce(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]), argc == 6);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  stopEngines();
  return rc;
}
