/*
 * Checks the host metrics code at three levels: parsers fed literal text, single probes run on a
 * temporary tree or a canned engine, and whole samples. The sample tests copy a fixture host into
 * a TempTree, point DOCKER_HOST at a local socket path, collect once and compare with an expected
 * sample through expectSameSample. A failure case edits one source in its own copy and adjusts the
 * same expected sample, so damage spreading to other fields shows up. The environment must be set
 * before EngineClient::fromEnvironment() runs, and guards put it back when each scope ends.
 */
#include "probes/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/time_util.h"
#include "probes/host_files.h"
#include "probes/inventory.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

using ::tarvok::testing::TempTree;

namespace fs = std::filesystem;
using tarvok::testing::CannedServer;
using tarvok::testing::EnvGuard;

// Adjacent string literals are joined at compile time, so TARVOK_FIXTURES_DIR must be defined by
// the build as a quoted string, not as a bare path.
constexpr const char* kFixture = TARVOK_FIXTURES_DIR "/metrics";

// Sets TZ for one scope; the C library reads it again only on tzset().
class ScopedTZ {
 public:
  // The variable is set before tzset(), which reads TZ at the moment of the call; in the other
  // order the old zone would stay in force.
  explicit ScopedTZ(const std::string& tz) {
    env_.emplace().set("TZ", tz);
    ::tzset();
  }
  // The guard is reset by hand because members are destroyed only after the destructor body.
  // Without the reset, tzset() would run while TZ still held the scoped value, and later tests
  // would format times in that zone.
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Optional so that the destructor can end the guard early, ahead of its tzset() call.
  std::optional<EnvGuard> env_;
};

// Builds a complete HTTP/1.1 response. Content-Length is taken from the body, so the client knows
// where the reply ends without waiting for the connection to close; a body of "[]" gives a length
// of 2.
std::string engineReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A DOCKER_HOST whose socket does not exist.
std::string absentEngine(const TempTree& tree) {
  return "unix://" + (tree / "no-engine.sock");
}

// ---------------------------------------------------------------------------
// Parsers

TEST(MetricsParsersTest, CPUUsage) {
  // Usage is (total - idle) / total * 100, with idle the fourth column alone. For 100 0 50 850 the
  // total is 1000 and the result 150 / 1000 = 15. Moving 50 from idle to iowait gives 200 / 1000 =
  // 20. Guest columns stay out of the total: adding their 50 would make it 1050 and change the
  // answer. A total of zero or below, such as -100 + 50, gives 0.
  struct Case {
    const char* name;
    std::string stat;
    double want;
  } cases[] = {
      {"busy share of the total", "cpu  100 0 50 850 0 0 0 0 0 0\ncpu0 100 0 50 850 0 0 0 0 0 0\n",
       15},
      {"guest columns left out", "cpu  100 0 50 850 0 0 0 0 40 10\n", 15},
      {"iowait counts as busy", "cpu  100 0 50 800 50 0 0 0 0 0\n", 20},
      {"irq, softirq and steal in the total", "cpu  100 0 0 850 0 20 20 10 0 0\n", 15},
      {"all zero: no division", "cpu  0 0 0 0 0 0 0 0 0 0\n", 0},
      {"four columns, the rest 0", "cpu  100 0 50 850\n", 15},
      {"no idle column: all busy", "cpu  100 0 50\n", 100},
      {"stops at a non-number, keeps what came before", "cpu  100 0 x 850 0 0 0 0 0 0\n", 100},
      {"one blank after cpu is still a blank run", "cpu 100 0 50 850 0 0 0 0 0 0\n", 15},
      {"per-processor line is not the aggregate", "cpu0 100 0 50 850 0 0 0 0 0 0\n", 0},
      {"aggregate line must open the file", "intr 5\ncpu  100 0 50 850 0 0 0 0 0 0\n", 0},
      {"negative total", "cpu  -100 0 0 50 0 0 0 0 0 0\n", 0},
      {"empty file", "", 0},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since the percentage comes out of a
  // division and need not match the literal bit for bit.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(parseCPUUsage(c.stat), c.want) << c.name;
}

TEST(MetricsParsersTest, NetDevCountsSelectedLines) {
  // These two title lines are put in front of every non-empty case, so the parser must get past
  // them without adding anything.
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  // Counting the interface name as field 1, received bytes are field 2 and sent bytes field 10. A
  // line with nine fields is dropped whole, even its received figure: the short eth0 line adds
  // nothing, so the sum is 10 and 20 from tun0. The two counters fail separately: with "abc"
  // received and 2000 sent, only the 2000 counts.
  struct Case {
    const char* name;
    std::string lines;
    int64_t rx, tx;
  } cases[] = {
      {"eth0 and tun0 summed, lo left out",
       "    lo:  123456 100 0 0 0 0 0 0  123456 100 0 0 0 0 0 0\n"
       "  eth0:    1000  10 0 0 0 0 0 0    2000  20 0 0 0 0 0 0\n"
       "  tun0:      10   1 0 0 0 0 0 0      20   2 0 0 0 0 0 0\n",
       1010, 2020},
      {"enp names and any line containing eth0",
       "enp0s31f6: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n"
       "veth0a1b2c: 7 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0\n",
       12, 14},
      {"other names, and case matters",
       "docker0: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"
       "wlan0: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"
       "tun1: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"
       "ETH0: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n",
       0, 0},
      {"nine fields skipped, ten enough",
       "eth0: 1000 1 0 0 0 0 0 0\n"
       "tun0: 10 1 0 0 0 0 0 0 20\n",
       10, 20},
      {"a field that is not a number adds 0",
       "eth0: abc 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
       "tun0: 10 1 0 0 0 0 0 0 - 2 0 0 0 0 0 0\n",
       10, 2000},
      {"a number is read up to its first other character",
       "eth0: 12x 1 0 0 0 0 0 0 3.9 1 0 0 0 0 0 0\n", 12, 3},
      {"counter beyond int64 adds 0", "eth0: 18446744073709551615 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
       0, 7},
  };
  for (const Case& c : cases) {
    NetCounters got = parseNetDev(header + c.lines);
    EXPECT_EQ(got.rx, c.rx) << c.name;
    EXPECT_EQ(got.tx, c.tx) << c.name;
  }
  // Checked apart from the table because the loop adds the header to each case, so no case there
  // is truly empty.
  NetCounters empty = parseNetDev("");
  EXPECT_EQ(empty.rx, 0);
  EXPECT_EQ(empty.tx, 0);
}

TEST(MetricsParsersTest, TCPConnectionsCountLines) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue\n";
  const std::string socket = "   0: 00000000:0016 00000000:0000 0A 00000000:00000000\n";
  // The count is the number of pieces between line breaks less two, and not below 0. A header and
  // three sockets, each ended by a break, make five pieces, the last one empty, so 3. Without the
  // final break there are four pieces, so 2. An empty file would come out negative and is held at
  // 0.
  struct Case {
    const char* name;
    std::string table;
    int64_t want;
  } cases[] = {
      {"header only", header, 0},
      {"three sockets", header + socket + socket + socket, 3},
      // The empty piece after the final line break is one of the two taken off.
      {"no final line break", header + socket + socket + socket.substr(0, socket.size() - 1), 2},
      {"header without line break", header.substr(0, header.size() - 1), 0},
      {"empty file", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(countTCPConnections(c.table), c.want) << c.name;
}

TEST(MetricsParsersTest, LoadAveragesAndUptimeKeepWhatScanned) {
  // Scanning goes left to right and stops at the first value it can't read; the later ones stay 0
  // even if they are valid. In "1.5 x 0.59" the 0.59 is therefore never reached.
  struct LoadCase {
    const char* name;
    std::string loadavg;
    LoadAverages want;
  } loads[] = {
      {"three values", "0.52 0.58 0.59 1/123 4567\n", {0.52, 0.58, 0.59}},
      {"bad second value stops the scan", "1.5 x 0.59 1/123 4567\n", {1.5, 0, 0}},
      {"line break is not a blank", "1.5\n0.58 0.59\n", {1.5, 0, 0}},
      {"carriage return is not a blank", "1.5\r0.58 0.59\n", {1.5, 0, 0}},
      {"two values", "1.5 2.5", {1.5, 2.5, 0}},
      {"empty file", "", {0, 0, 0}},
  };
  // Exact comparison is possible because the values are only read from text, with no arithmetic
  // that could round them.
  for (const LoadCase& c : loads) {
    LoadAverages got = parseLoadAverages(c.loadavg);
    EXPECT_EQ(got.load1m, c.want.load1m) << c.name;
    EXPECT_EQ(got.load5m, c.want.load5m) << c.name;
    EXPECT_EQ(got.load15m, c.want.load15m) << c.name;
  }

  // Only the first number matters; the second column may be missing. Text that doesn't start with
  // a number gives 0 rather than an error.
  struct UptimeCase {
    std::string uptime;
    double want;
  } uptimes[] = {
      {"12345.67 24000.50\n", 12345.67},
      {"86400\n", 86400},
      {"up 5 days\n", 0},
      {"", 0},
  };
  for (const UptimeCase& c : uptimes) EXPECT_EQ(parseUptime(c.uptime), c.want) << c.uptime;
}

TEST(MetricsParsersTest, ContainerListReply) {
  // The result is the length of the top-level array, whatever its elements are. Malformed JSON
  // anywhere in the reply, such as the \q escape or a trailing comma, makes the whole count 0
  // instead of the number of elements read up to that point. A valid reply that isn't an array,
  // such as an error object or null, also gives 0.
  struct Case {
    std::string body;
    int64_t want;
  } cases[] = {
      {R"([{"Id":"a"},{"Id":"b"}])", 2},
      {R"([1, "x", null, {}])", 4},  // elements of any kind count
      {R"([[1,[2,3]],{"a":[4,5]},{"Names":[null]},{"Names":[7]}])", 4},  // nested ones do not
      {R"([{"Labels":{"l":"\u003c\u003e"},"Names":["/a"]}, "\ud800"])", 2},
      {"[{\"x\":\"\xFF\"}]", 1},  // invalid UTF-8 reads as U+FFFD
      {R"([{"a":"\q"}])", 0},
      {R"([{"a":1}, ])", 0},
      {"[]", 0},
      {"[1,2]\n", 2},
      {"[1,2] x", 0},  // one JSON value and nothing after it but white space
      {"[1] [2]", 0},
      {"null", 0},
      {R"({"message":"page not found"})", 0},
      {R"("[1,2]")", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(countContainersInReply(c.body), c.want) << c.body;
}

// ---------------------------------------------------------------------------
// Probes

TEST(MetricsProbesTest, ProcessCountTakesDirectoriesNamedWithADigit) {
  // An entry must be a directory and have a numeric name to count. Here 1 and 42 qualify, sys
  // fails on its name and 7 fails because it is a plain file, so the answer is 2. A missing root
  // gives 0.
  TempTree tree;
  tree.mkdir("proc/1");
  tree.mkdir("proc/42");
  tree.mkdir("proc/sys");
  tree.write("proc/version", "Linux version 6.1.0\n");
  tree.write("proc/7", "a file, not a process\n");
  EXPECT_EQ(getRunningProcessesCount(HostFiles(tree.path())), 2);
  EXPECT_EQ(getRunningProcessesCount(HostFiles(tree / "missing")), 0);
}

TEST(DockerActiveTest, CountsTheEngineList) {
  // The probe reports a count only, so an error status with an object body, a null reply and an
  // empty list all read as 0.
  struct Case {
    const char* name;
    std::string reply;
    int64_t want;
  } cases[] = {
      {"error object", engineReply("500 Internal Server Error", R"({"message":"engine failure"})"),
       0},
      {"null", engineReply("200 OK", "null"), 0},
      {"empty list", engineReply("200 OK", "[]"), 0},
      {"two running", engineReply("200 OK", R"([{"Id":"a1","State":"running"},{"Id":"b2"}])"), 2},
  };
  for (const Case& c : cases) {
    // Each case has its own server and socket path, so DOCKER_HOST is set again and the client is
    // built inside the loop, after the variable has changed.
    CannedServer engine(CannedServer::kUnixSocket, c.reply);
    EnvGuard env;
    env.set("DOCKER_HOST", "unix://" + engine.path());
    EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), c.want) << c.name;
    // Only running containers: no "all" query.
    EXPECT_EQ(engine.head().rfind("GET /containers/json HTTP/1.1\r\n", 0), 0u)
        << c.name << ": " << engine.head();
  }

  // With no socket to connect to, the connection failure must come back as 0 and not escape as an
  // exception.
  TempTree tree;
  EnvGuard env;
  env.set("DOCKER_HOST", absentEngine(tree));
  EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), 0) << "socket absent";
}

// ---------------------------------------------------------------------------
// Whole samples

// What the fixture host gives, the host name aside; disk and time depend on
// the machine and are checked on their own.
DetailedMetrics fixtureSample() {
  // The memory figures depend on one another: 16 total less 4 free is 12 used, and 12 / 16 * 100
  // is the 75 in RAMUsage. RunningProcesses is 2 only if the test creates proc/1 and proc/42 in
  // its tree. DockerActive is left at its default, which suits tests with an absent engine; others
  // must set it.
  DetailedMetrics m;
  m.AgentID = getHostname();
  m.CPUUsage = 25;
  m.RAMUsage = 75;
  m.RAMTotalGB = 16;
  m.RAMFreeGB = 4;
  m.RAMUsedGB = 12;
  m.SwapTotalGB = 2;
  m.SwapFreeGB = 1;
  m.Load1m = 0.52;
  m.Load5m = 0.58;
  m.Load15m = 0.59;
  m.NetworkRX = 1010;
  m.NetworkTX = 2020;
  m.ActiveTCPConns = 3;
  m.RunningProcesses = 2;
  m.Uptime = 12345.67;
  m.KernelVersion = "6.1.0-18-amd64";
  return m;
}

// Compares every field but the machine-dependent disk figures and the time.
// Field by field: the wire form writes NaN as 0 and would hide it.
void expectSameSample(const DetailedMetrics& got, const DetailedMetrics& want,
                      const std::string& context) {
// The macro pastes the field name into both sides and into the message, so a failure says which
// field differs. EXPECT_EQ is exact, and NaN equals nothing, so a stray NaN fails here. A field
// added to DetailedMetrics is not compared until it gets a line below.
#define EXPECT_FIELD(f) EXPECT_EQ(got.f, want.f) << context << ": " #f
  EXPECT_FIELD(AgentID);
  EXPECT_FIELD(CPUUsage);
  EXPECT_FIELD(RAMUsage);
  EXPECT_FIELD(RAMTotalGB);
  EXPECT_FIELD(RAMFreeGB);
  EXPECT_FIELD(RAMUsedGB);
  EXPECT_FIELD(SwapTotalGB);
  EXPECT_FIELD(SwapFreeGB);
  EXPECT_FIELD(Load1m);
  EXPECT_FIELD(Load5m);
  EXPECT_FIELD(Load15m);
  EXPECT_FIELD(NetworkRX);
  EXPECT_FIELD(NetworkTX);
  EXPECT_FIELD(ActiveTCPConns);
  EXPECT_FIELD(RunningProcesses);
  EXPECT_FIELD(Uptime);
  EXPECT_FIELD(KernelVersion);
  EXPECT_FIELD(DockerActive);
#undef EXPECT_FIELD
}

TEST(MetricsSampleTest, FillsEveryFieldFromTheHost) {
  // The tree starts as a copy of the fixture; the process directories are added on top, and sys is
  // there as a name that must not count.
  TempTree tree(kFixture);
  tree.mkdir("proc/1");
  tree.mkdir("proc/42");
  tree.mkdir("proc/sys");
  CannedServer engine(CannedServer::kUnixSocket,
                      engineReply("200 OK", R"([{"Id":"a"},{"Id":"b"}])"));
  EnvGuard env;
  env.set("DOCKER_HOST", "unix://" + engine.path());
  // Fixes the zone before any stamp is formatted, so that the 20-character form ending in Z can be
  // expected on any machine.
  ScopedTZ tz("UTC");
  const HostFiles host(tree.path());

  // Stamps taken on both sides of the collection bracket the one inside the sample. The bounds are
  // inclusive because all three may fall within the same second.
  const std::string before = formatRFC3339Local(std::chrono::system_clock::now());
  const DetailedMetrics got = collectDetailedMetrics(host, EngineClient::fromEnvironment());
  const std::string after = formatRFC3339Local(std::chrono::system_clock::now());

  DetailedMetrics want = fixtureSample();
  want.DockerActive = 2;
  expectSameSample(got, want, "fixture host");

  // Disk figures are the file system of the root.
  EXPECT_EQ(got.DiskTotalGB, getDiskSpecs(host).totalGB);
  // An assertion, not an expectation: the usage check below divides by this total.
  ASSERT_GT(got.DiskTotalGB, 0);
  EXPECT_DOUBLE_EQ(got.DiskUsedGB, got.DiskTotalGB - got.DiskFreeGB);
  EXPECT_DOUBLE_EQ(got.DiskUsage, got.DiskUsedGB / got.DiskTotalGB * 100);

  // UTC is written as Z; same-format stamps in one zone order as text.
  ASSERT_EQ(got.Timestamp.size(), 20u) << got.Timestamp;
  EXPECT_EQ(got.Timestamp.back(), 'Z') << got.Timestamp;
  EXPECT_LE(before, got.Timestamp);
  EXPECT_LE(got.Timestamp, after);
}

TEST(MetricsSampleTest, EachFailingSourceLeavesOnlyItsOwnFields) {
  // Each case names one source file, what happens to it, and how the fixture sample changes as a
  // result. The missing MemTotal case shows the arithmetic: 4194304 kB is 4 GB free, used becomes
  // 0 - 4 = -4, and usage stays 0 because there is no total to divide by. Swap is 0 there as well,
  // since the replacement text holds no swap lines.
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> content;  // nullopt: the file is removed
    std::function<void(DetailedMetrics&)> expect;
  } cases[] = {
      {"no /proc/stat", "proc/stat", std::nullopt, [](DetailedMetrics& m) { m.CPUUsage = 0; }},
      {"no aggregate line", "proc/stat", "cpu0 1 2 3 4\n",
       [](DetailedMetrics& m) { m.CPUUsage = 0; }},
      {"no /proc/meminfo", "proc/meminfo", std::nullopt,
       [](DetailedMetrics& m) {
         m.RAMUsage = m.RAMTotalGB = m.RAMFreeGB = m.RAMUsedGB = 0;
         m.SwapTotalGB = m.SwapFreeGB = 0;
       }},
      {"no MemTotal: no usage from a negative used figure", "proc/meminfo",
       "MemAvailable: 4194304 kB\n",
       [](DetailedMetrics& m) {
         m.RAMTotalGB = 0;
         m.RAMFreeGB = 4;
         m.RAMUsedGB = -4;
         m.RAMUsage = 0;
         m.SwapTotalGB = m.SwapFreeGB = 0;
       }},
      {"no /proc/loadavg", "proc/loadavg", std::nullopt,
       [](DetailedMetrics& m) { m.Load1m = m.Load5m = m.Load15m = 0; }},
      {"no /proc/uptime", "proc/uptime", std::nullopt, [](DetailedMetrics& m) { m.Uptime = 0; }},
      {"no /proc/net/dev", "proc/net/dev", std::nullopt,
       [](DetailedMetrics& m) { m.NetworkRX = m.NetworkTX = 0; }},
      {"no /proc/net/tcp", "proc/net/tcp", std::nullopt,
       [](DetailedMetrics& m) { m.ActiveTCPConns = 0; }},
      {"no /proc/version", "proc/version", std::nullopt,
       [](DetailedMetrics& m) { m.KernelVersion = "unknown"; }},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that a file removed or replaced in one doesn't carry over into
    // the next.
    TempTree tree(kFixture);
    tree.mkdir("proc/1");
    tree.mkdir("proc/42");
    if (c.content) {
      tree.write(c.file, *c.content);
    } else {
      fs::remove(tree / c.file);
    }
    EnvGuard env;
    env.set("DOCKER_HOST", absentEngine(tree));

    // The absent engine adds a second failing source to each case; it must affect only
    // DockerActive, which the expected sample has at its default.
    DetailedMetrics got =
        collectDetailedMetrics(HostFiles(tree.path()), EngineClient::fromEnvironment());
    DetailedMetrics want = fixtureSample();
    c.expect(want);
    expectSameSample(got, want, c.name);
    // The file system query and the clock don't rely on the damaged files, so both must still
    // deliver.
    EXPECT_GT(got.DiskTotalGB, 0) << c.name;
    EXPECT_FALSE(got.Timestamp.empty()) << c.name;
  }
}

TEST(MetricsSampleTest, NothingReadableGivesZerosAndFallbacks) {
  TempTree tree;
  EnvGuard env;
  env.set("DOCKER_HOST", absentEngine(tree));

  // The tree itself exists, but the root handed to HostFiles does not, so every read below it
  // fails, the disk query included. AgentID is still expected because the host name doesn't come
  // from that root.
  const DetailedMetrics got =
      collectDetailedMetrics(HostFiles(tree / "missing"), EngineClient::fromEnvironment());
  DetailedMetrics want;
  want.AgentID = getHostname();
  want.KernelVersion = "unknown";
  expectSameSample(got, want, "missing root");
  // Zero totals give zero usage, not NaN from 0/0.
  EXPECT_EQ(got.DiskTotalGB, 0);
  EXPECT_EQ(got.DiskFreeGB, 0);
  EXPECT_EQ(got.DiskUsedGB, 0);
  EXPECT_EQ(got.DiskUsage, 0);
  EXPECT_FALSE(got.Timestamp.empty());
}

TEST(MetricsSampleTest, ReadsTheRealHost) {
  TempTree tree;
  EnvGuard env;
  env.set("DOCKER_HOST", absentEngine(tree));

  const DetailedMetrics got = collectDetailedMetrics(HostFiles(), EngineClient::fromEnvironment());
  // The kernel's own answer serves as the reference for the host name and release, because the
  // real values differ from machine to machine.
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(got.AgentID, names.nodename);
  EXPECT_EQ(got.KernelVersion, names.release);
  // Counters in /proc/stat run from boot, so one reading gives the average since then, which is
  // above 0 on a machine that has done work. The other bounds are just as loose, since a live host
  // has no exact figures to compare with.
  EXPECT_GT(got.CPUUsage, 0);
  EXPECT_LE(got.CPUUsage, 100);
  EXPECT_GT(got.RAMTotalGB, 0);
  EXPECT_GT(got.RAMUsage, 0);
  EXPECT_LE(got.RAMUsage, 100);
  EXPECT_GT(got.DiskTotalGB, 0);
  EXPECT_GT(got.Uptime, 0);
  EXPECT_GE(got.ActiveTCPConns, 0);
  EXPECT_GE(got.RunningProcesses, 1);  // this test's own process at least
}

}  // namespace
}  // namespace tarvok
