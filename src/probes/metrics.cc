#include "probes/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_stream.h"
#include "base/text.h"
#include "base/time_util.h"
#include "engine/engine.h"
#include "probes/inventory.h"

namespace tarvok {
namespace {

// Kernel counters are unsigned and a hostile or broken file can hold
// anything, so sums wrap in two's complement instead of overflowing.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

bool containsAny(std::string_view line, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (line.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Counts the elements of a listing reply as it arrives, skipping each one
// unread: a container with a huge label costs a scan, not a copy.
class ListCounter final : public JsonStreamHandler {
 public:
  bool feed(std::string_view piece) { return stream_.feed(piece); }
  // The count, or 0 when the reply was not one JSON array.
  int64_t finish() { return stream_.finish() && inList_ ? count_ : 0; }

  Take onValue(JsonKind kind) override {
    if (inList_) {
      ++count_;  // elements of any kind count
      return Take::Skip;
    }
    if (kind != JsonKind::Array) return Take::Stop;  // null is not an array either
    inList_ = true;
    return Take::Read;
  }
  bool onKey(std::optional<std::string_view>) override { return true; }
  bool onString(std::string_view) override { return true; }
  bool onEnd() override { return true; }

 private:
  JsonStream stream_{*this};
  bool inList_ = false;
  int64_t count_ = 0;
};

double percentOf(double used, double total) {
  return total > 0 ? used / total * 100 : 0;
}

// The entry's own type: a symbolic link is not a directory, even when it
// points at one. d_type is filled on procfs; other file systems may leave it
// unknown.
bool isDirectoryEntry(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

double parseCPUUsage(std::string_view stat) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  int64_t c[10] = {};
  scanPattern(stat, "cpu  %d %d %d %d %d %d %d %d %d %d",
              {&c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9]});
  int64_t total = 0;
  for (int i = 0; i < 8; ++i) total = wrappingAdd(total, c[i]);
  const int64_t idle = c[3];
  if (total <= 0) return 0;
  return static_cast<double>(wrappingSub(total, idle)) / static_cast<double>(total) * 100;
}

NetCounters parseNetDev(std::string_view netDev) {
  NetCounters sum;
  for (std::string_view line : splitAll(netDev, '\n')) {
    if (!containsAny(line, {"eth0", "enp", "tun0"})) continue;
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 10) continue;
    // fields[0] is "name:", then 8 receive columns, then the transmit ones.
    int64_t rx = 0, tx = 0;
    scanPattern(fields[1], "%d", {&rx});
    scanPattern(fields[9], "%d", {&tx});
    sum.rx = wrappingAdd(sum.rx, rx);
    sum.tx = wrappingAdd(sum.tx, tx);
  }
  return sum;
}

int64_t countTCPConnections(std::string_view tcpTable) {
  // Pieces between line breaks: one more than the breaks.
  int64_t pieces = 1;
  for (char ch : tcpTable) pieces += ch == '\n';
  return pieces > 2 ? pieces - 2 : 0;
}

LoadAverages parseLoadAverages(std::string_view loadavg) {
  LoadAverages l;
  scanPattern(loadavg, "%f %f %f", {&l.load1m, &l.load5m, &l.load15m});
  return l;
}

double parseUptime(std::string_view uptime) {
  double seconds = 0;
  scanPattern(uptime, "%f", {&seconds});
  return seconds;
}

int64_t countContainersInReply(std::string_view body) {
  ListCounter counter;
  if (!counter.feed(body)) return 0;
  return counter.finish();
}

int64_t getActiveTCPConnections(const HostFiles& host) {
  std::optional<std::string> content = host.read("/proc/net/tcp");
  return content ? countTCPConnections(*content) : 0;
}

int64_t getRunningProcessesCount(const HostFiles& host) {
  DIR* dir = ::opendir(host.path("/proc").c_str());
  if (dir == nullptr) return 0;
  int64_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) count = 0;  // a listing cut short counts as failed
      break;
    }
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
        isDirectoryEntry(::dirfd(dir), *entry)) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

int64_t getDockerActiveContainersCount(const EngineClient& engine) {
  // Without "all" the engine lists only the running containers. The request
  // is bounded by the engine client's read limit.
  ListCounter counter;
  EngineRequest request;
  request.bodyLimit = kContainerListLimit;
  request.bodySink = [&counter](long /*status*/, std::string_view piece) {
    return counter.feed(piece);
  };
  if (!engine.reply("GET", "/containers/json", std::move(request))) return 0;
  return counter.finish();
}

DetailedMetrics collectDetailedMetrics(const HostFiles& host, const EngineClient& engine) {
  std::string hostname = getHostname();
  const MemorySpecs mem = getMemorySpecs(host);
  const DiskSpecs disk = getDiskSpecs(host);
  const int64_t tcpConns = getActiveTCPConnections(host);
  const int64_t processes = getRunningProcessesCount(host);
  std::string kernel = getKernelVersion(host);
  const int64_t containers = getDockerActiveContainersCount(engine);
  // The sample's time is taken after the engine request, which can be slow,
  // and before the cheap reads below.
  std::string timestamp = formatRFC3339Local(std::chrono::system_clock::now());

  DetailedMetrics m;
  m.AgentID = std::move(hostname);
  m.RAMTotalGB = mem.totalGB;
  m.RAMFreeGB = mem.freeGB;
  m.RAMUsedGB = mem.usedGB;
  m.SwapTotalGB = mem.swapTotalGB;
  m.SwapFreeGB = mem.swapFreeGB;
  m.DiskTotalGB = disk.totalGB;
  m.DiskFreeGB = disk.freeGB;
  m.DiskUsedGB = disk.usedGB;
  m.ActiveTCPConns = tcpConns;
  m.RunningProcesses = processes;
  m.KernelVersion = std::move(kernel);
  m.DockerActive = containers;
  m.Timestamp = std::move(timestamp);

  if (std::optional<std::string> stat = host.read("/proc/stat")) {
    m.CPUUsage = parseCPUUsage(*stat);
  }
  m.RAMUsage = percentOf(m.RAMUsedGB, m.RAMTotalGB);
  m.DiskUsage = percentOf(m.DiskUsedGB, m.DiskTotalGB);
  if (std::optional<std::string> loadavg = host.read("/proc/loadavg")) {
    const LoadAverages l = parseLoadAverages(*loadavg);
    m.Load1m = l.load1m;
    m.Load5m = l.load5m;
    m.Load15m = l.load15m;
  }
  if (std::optional<std::string> uptime = host.read("/proc/uptime")) {
    m.Uptime = parseUptime(*uptime);
  }
  if (std::optional<std::string> netDev = host.read("/proc/net/dev")) {
    const NetCounters net = parseNetDev(*netDev);
    m.NetworkRX = net.rx;
    m.NetworkTX = net.tx;
  }
  return m;
}

}  // namespace tarvok
