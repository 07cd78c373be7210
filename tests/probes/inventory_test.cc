/*
 * Checks the probes that describe the host: system, processor, memory, disk, time zone and
 * addresses. Many of them come in two halves, a parser that takes plain text or numbers and a
 * probe that reads its source below a HostFiles root. Parsers are tested with tables of literal
 * inputs, and probes on a fixture tree, on temporary trees or on the live host. The public address
 * tests point AGENT_PUBLIC_IP_URL at a local server and expect an interface address when no usable
 * reply comes. The processor count is taken once per process, so its test needs a fresh child and
 * a strict order of calls.
 */
#include "probes/inventory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "probes/host_files.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/test_server.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

using ::tarvok::testing::TempTree;

namespace fs = std::filesystem;
using tarvok::testing::EnvGuard;
using tarvok::testing::TestServer;

// The four-byte form of an IPv4 address, in the order it is written: v4(10, 0, 0, 5) is 10.0.0.5.
IPBytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}
// The IPv4-mapped IPv6 form, ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the IPv4 address,
// 16 bytes in all.
IPBytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Puts head at the front and last in byte 15, with zeros between: v6({0xfe, 0x80}, 1) is fe80::1
// and v6({}, 1) is ::1. The copy does not check its length, so head must not exceed 16 bytes.
IPBytes v6(std::initializer_list<uint8_t> head, uint8_t last) {
  IPBytes ip(16, 0);
  std::copy(head.begin(), head.end(), ip.begin());
  ip[15] = last;
  return ip;
}

// ---------------------------------------------------------------------------
// Host files: root and reading

TEST(HostFilesTest, JoinsRootAndPathWithOneSlash) {
  // Slashes at the end of the root are dropped and a missing one before the path is added. An
  // empty root and "/" both mean the host itself.
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/", "/proc/meminfo", "/proc/meminfo"},
      {"", "/proc/meminfo", "/proc/meminfo"},
      {"/srv/fixture", "/proc/meminfo", "/srv/fixture/proc/meminfo"},
      {"/srv/fixture/", "/proc/meminfo", "/srv/fixture/proc/meminfo"},
      {"/srv/fixture//", "/etc/os-release", "/srv/fixture/etc/os-release"},
      {"/srv/fixture", "etc/timezone", "/srv/fixture/etc/timezone"},
      {"/srv/fixture", "/", "/srv/fixture/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostFiles(c.root).path(c.path), c.want) << "root " << c.root << ", path " << c.path;
  }
  EXPECT_EQ(HostFiles().path("/proc/meminfo"), "/proc/meminfo") << "the default is not the host";
}

TEST(HostFilesTest, ReadsPseudoFilesToTheEnd) {
  // /proc files report size 0; a reader that trusts the size gets nothing.
  std::optional<std::string> status = HostFiles().read("/proc/self/status");
  // An ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(status.has_value());
  // The newline in front keeps "PPid:" and "TracerPid:" from matching.
  EXPECT_NE(status->find("\nPid:"), std::string::npos) << *status;
  // The last byte is a line end, so the text was not cut in the middle of a line.
  EXPECT_EQ(status->back(), '\n');
}

// A file that exists but is empty gives an empty text, while one that cannot be read gives
// nullopt. Callers can tell the two apart only through this difference.
TEST(HostFilesTest, EmptyFileIsNotAMissingFile) {
  TempTree tree;
  tree.write("etc/empty", "");
  // Long enough that a reader which stops after one small buffer would return too little.
  tree.write("etc/big", std::string(10000, 'x'));
  fs::create_directories(tree.path() + "/etc/dir");
  const HostFiles host(tree.path());

  EXPECT_EQ(host.read("/etc/empty"), std::optional<std::string>(""));
  EXPECT_EQ(host.read("/etc/big"), std::optional<std::string>(std::string(10000, 'x')));
  EXPECT_EQ(host.read("/etc/missing"), std::nullopt);
  // On Linux a directory can be opened for reading and only the read itself fails, so a read error
  // must not be taken for the end of an empty file.
  EXPECT_EQ(host.read("/etc/dir"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Parsers

TEST(InventoryParsersTest, OSName) {
  // The value comes from the first line that starts with PRETTY_NAME=, and only double quotes at
  // its two ends are removed. Blanks are kept and shield the quotes behind them, so the spaced
  // value keeps both. An empty value is returned as "", while a missing key gives "linux".
  struct Case {
    const char* name;
    std::string osRelease, want;
  } cases[] = {
      {"double quotes removed",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "PRETTY_NAME=Alpine Linux v3.19\n", "Alpine Linux v3.19"},
      {"empty value", "PRETTY_NAME=\nNAME=x\n", ""},
      {"only quotes", "PRETTY_NAME=\"\"\n", ""},
      {"every quote at both ends", "PRETTY_NAME=\"\"Two\"\"\n", "Two"},
      {"inner quotes stay", "PRETTY_NAME=\"A \"B\" C\"\n", "A \"B\" C"},
      {"single quotes stay", "PRETTY_NAME='Fedora Linux 39'\n", "'Fedora Linux 39'"},
      {"white space stays", "PRETTY_NAME= \"Spaced\" \n", " \"Spaced\" "},
      {"first line wins", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
      {"no key", "NAME=\"Debian GNU/Linux\"\nID=debian\n", "linux"},
      {"key must start the line", " PRETTY_NAME=\"Indented\"\n", "linux"},
      {"other key with the same ending", "X_PRETTY_NAME=\"Other\"\n", "linux"},
      {"empty file", "", "linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOSName(c.osRelease), c.want) << c.name;
}

// The model is the trimmed text between the first and second colon of the first line that starts
// with "model name" and has a colon, so "Vendor CPU: rev 2" yields "Vendor CPU". A line with
// nothing after its colon still counts and gives "". Only when no line qualifies is the result
// "Desconhecido"; the "model" and "Hardware" lines are no substitute.
TEST(InventoryParsersTest, CPUModel) {
  struct Case {
    const char* name;
    std::string cpuinfo, want;
  } cases[] = {
      {"tab before colon", "processor\t: 0\nmodel name\t: Vendor CPU 2.20GHz\n",
       "Vendor CPU 2.20GHz"},
      {"model text cut at its own colon", "model name\t: Vendor CPU: rev 2\n", "Vendor CPU"},
      {"first processor wins", "model name : First\nmodel name : Second\n", "First"},
      {"line without colon skipped", "model name only\nmodel name : Next\n", "Next"},
      {"empty model text counts", "model name\t:\nmodel name : Later\n", ""},
      {"no model name line", "processor\t: 0\nmodel\t\t: 85\nHardware\t: Board\n", "Desconhecido"},
      {"key must start the line", " model name : Indented\n", "Desconhecido"},
      {"empty file", "", "Desconhecido"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCPUModel(c.cpuinfo), c.want) << c.name;
}

// The version is the third field between runs of white space, and line ends count as white space.
// With fewer than three fields the result is "unknown".
TEST(InventoryParsersTest, KernelVersion) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"Linux version 6.1.0-18-amd64 (kernel@build.example) #1 SMP\n", "6.1.0-18-amd64"},
      {"  Linux\t\tversion \n 5.10.0-28-cloud-amd64", "5.10.0-28-cloud-amd64"},
      {"Linux version\n", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseKernelVersion(c.version), c.want) << c.version;
}

// Values in kB are divided by 1024 twice: 16777216 kB is 16 GB. Free memory is taken from
// MemAvailable and used is total minus free, here 16 - 4 = 12. Without MemAvailable, free stays 0
// and used equals the total. The key must be followed by a blank, so "MemTotal:16777216 kB" is not
// counted.
TEST(InventoryParsersTest, MemorySpecs) {
  struct Case {
    const char* name;
    std::string meminfo;
    // In the order total, free, used, swap total, swap free, all in GB.
    MemorySpecs want;
  } cases[] = {
      {"whole GB",
       "MemTotal:       16777216 kB\nMemFree:          524288 kB\nMemAvailable:    4194304 kB\n"
       "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n",
       {16, 4, 12, 2, 1}},
      {"no MemAvailable: MemFree is not used",
       "MemTotal: 16777216 kB\nMemFree: 8388608 kB\n",
       {16, 0, 16, 0, 0}},
      {"fractions are kept",
       "MemTotal: 1572864 kB\nMemAvailable: 1 kB\n",
       {1.5, 1.0 / 1024 / 1024, 1.5 - 1.0 / 1024 / 1024, 0, 0}},
      {"unreadable number leaves the counter",
       "MemTotal: 16777216 kB\nMemTotal: lots kB\n",
       {16, 0, 16, 0, 0}},
      {"later duplicate wins", "SwapTotal: 1048576 kB\nSwapTotal: 3145728 kB\n", {0, 0, 0, 3, 0}},
      {"no blank after the key", "MemTotal:16777216 kB\n", {0, 0, 0, 0, 0}},
      {"empty file", "", {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    MemorySpecs got = parseMemorySpecs(c.meminfo);
    // Exact comparison is sound here, since dividing by a power of two loses no bits: 1572864 kB
    // is exactly 1.5 GB.
    EXPECT_EQ(got.totalGB, c.want.totalGB) << c.name;
    EXPECT_EQ(got.freeGB, c.want.freeGB) << c.name;
    EXPECT_EQ(got.usedGB, c.want.usedGB) << c.name;
    EXPECT_EQ(got.swapTotalGB, c.want.swapTotalGB) << c.name;
    EXPECT_EQ(got.swapFreeGB, c.want.swapFreeGB) << c.name;
  }
}

// Sizes are block size times block count, divided by 1024 three times. 4096 x 262144 bytes is
// exactly 1 GB, so the factor 10 in the first case is the size in GB. Used is total minus free.
TEST(InventoryParsersTest, DiskSpecsFromStatfs) {
  struct Case {
    uint64_t blockSize, blocks, freeBlocks;
    // In the order total, free, used.
    DiskSpecs want;
  } cases[] = {
      {4096, 10ull * 262144, 5ull * 262144, {10, 5, 5}},
      {1024, 3ull * 1048576, 0, {3, 0, 3}},
      // 4 PiB: the products must not be taken in 32 bits.
      {4096, 1ull << 40, 1ull << 39, {4194304, 2097152, 2097152}},
      {512,
       3,
       1,
       {1536.0 / 1024 / 1024 / 1024, 512.0 / 1024 / 1024 / 1024, 1024.0 / 1024 / 1024 / 1024}},
      {4096, 0, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    DiskSpecs got = diskSpecsFromStatfs(c.blockSize, c.blocks, c.freeBlocks);
    EXPECT_EQ(got.totalGB, c.want.totalGB) << c.blockSize << " x " << c.blocks;
    EXPECT_EQ(got.freeGB, c.want.freeGB) << c.blockSize << " x " << c.blocks;
    EXPECT_EQ(got.usedGB, c.want.usedGB) << c.blockSize << " x " << c.blocks;
  }
}

// The zone is what follows the first "zoneinfo/", so a second one stays part of the name. Without
// that marker one leading slash is removed and no more: "//UTC" gives "/UTC". A link that ends at
// the marker gives an empty name.
TEST(InventoryParsersTest, TimeZoneFromLink) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/usr/share/zoneinfo/Europe/Lisbon", "Europe/Lisbon"},
      {"../usr/share/zoneinfo/America/Sao_Paulo", "America/Sao_Paulo"},
      {"/usr/share/zoneinfo/posix/Europe/Berlin", "posix/Europe/Berlin"},
      {"/a/zoneinfo/b/zoneinfo/c", "b/zoneinfo/c"},
      {"/usr/share/zoneinfo/", ""},
      {"/UTC", "UTC"},
      {"//UTC", "/UTC"},
      {"Etc/UTC", "Etc/UTC"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneFromLink(c.target), c.want) << c.target;
}

TEST(InventoryParsersTest, PickIPv4Address) {
  const IPBytes loopback6 = v6({}, 1);
  struct Case {
    const char* name;
    std::vector<IPBytes> addresses;
    std::string want;
  } cases[] = {
      {"nothing listed", {}, "127.0.0.1"},
      {"only loopback and IPv6",
       {v4(127, 0, 0, 1), loopback6, v6({0xfe, 0x80}, 1), v6({0x20, 0x01, 0x0d, 0xb8}, 7)},
       "127.0.0.1"},
      {"first non-loopback IPv4",
       {v4(127, 0, 0, 1), v4(10, 0, 0, 5), v4(192, 168, 1, 2)},
       "10.0.0.5"},
      {"all of 127/8 is loopback", {v4(127, 8, 9, 10), v4(172, 16, 0, 9)}, "172.16.0.9"},
      {"IPv6 before IPv4 skipped",
       {v6({0x20, 0x01, 0x0d, 0xb8}, 7), v4(203, 0, 113, 200)},
       "203.0.113.200"},
      {"IPv4-mapped accepted", {loopback6, mapped(10, 1, 2, 3)}, "10.1.2.3"},
      {"IPv4-mapped loopback skipped", {mapped(127, 0, 0, 1), v4(192, 0, 2, 2)}, "192.0.2.2"},
      {"IPv4-compatible form is not IPv4",
       {IPBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, v6({}, 0)},
       "127.0.0.1"},
      {"odd length ignored", {IPBytes{10, 0, 0, 5, 0}, IPBytes{}}, "127.0.0.1"},
      {"bytes above 127 print unsigned", {v4(255, 254, 200, 128)}, "255.254.200.128"},
  };
  for (const Case& c : cases) EXPECT_EQ(pickIPv4Address(c.addresses), c.want) << c.name;
}

// ---------------------------------------------------------------------------
// Probes on fixture trees

TEST(InventoryProbesTest, ReadsFixtureHost) {
  EnvGuard env;
  env.set("TZ", "Asia/Tokyo");  // /etc/timezone comes first
  // The macro must expand to a string literal, as it is joined to "/inventory" by literal
  // concatenation.
  const HostFiles host(TARVOK_FIXTURES_DIR "/inventory");

  EXPECT_EQ(getOSName(host), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(getTimeZone(host), "America/Sao_Paulo");
  EXPECT_EQ(getCPUModel(host), "Example Server CPU 6140 @ 2.30GHz");
  EXPECT_EQ(getKernelVersion(host), "6.1.0-18-amd64");
  MemorySpecs mem = getMemorySpecs(host);
  EXPECT_EQ(mem.totalGB, 8);
  EXPECT_EQ(mem.freeGB, 6);
  // Total minus free, 8 - 6.
  EXPECT_EQ(mem.usedGB, 2);
  EXPECT_EQ(mem.swapTotalGB, 2);
  EXPECT_EQ(mem.swapFreeGB, 1.5);
}

// A probe whose source cannot be read returns a fixed fallback or zeros instead of reporting an
// error.
TEST(InventoryProbesTest, MissingSourcesGiveFallbacks) {
  TempTree tree;
  EnvGuard env;
  // With TZ set, getTimeZone would return it and the empty result below would not be reached.
  env.unset("TZ");
  // A directory that was not created below the temporary tree, so the root itself is missing and
  // the disk probe has nothing to measure.
  const HostFiles host(tree.path() + "/missing");

  EXPECT_EQ(getOSName(host), "linux");
  EXPECT_EQ(getTimeZone(host), "");
  EXPECT_EQ(getCPUModel(host), "Desconhecido");
  EXPECT_EQ(getKernelVersion(host), "unknown");
  MemorySpecs mem = getMemorySpecs(host);
  EXPECT_EQ(mem.totalGB, 0);
  EXPECT_EQ(mem.freeGB, 0);
  EXPECT_EQ(mem.usedGB, 0);
  EXPECT_EQ(mem.swapTotalGB, 0);
  EXPECT_EQ(mem.swapFreeGB, 0);
  DiskSpecs disk = getDiskSpecs(host);
  EXPECT_EQ(disk.totalGB, 0);
  EXPECT_EQ(disk.freeGB, 0);
  EXPECT_EQ(disk.usedGB, 0);
}

// Sources are tried in order: /etc/timezone if it holds more than white space, then the target of
// the /etc/localtime link, then TZ. The file's text is trimmed but TZ is passed on as it stands,
// so " :Europe/Berlin" keeps its blank and colon. With no source left the result is empty.
TEST(InventoryProbesTest, TimeZoneChain) {
  // A regular file carries zone data but no link target to take a name from, so the chain moves on
  // to TZ, just as when the file is missing.
  enum class Localtime { Missing, Link, RegularFile };
  struct Case {
    const char* name;
    std::optional<std::string> timezoneFile;
    Localtime localtime;
    std::string linkTarget;
    std::optional<std::string> tz;
    std::string want;
  } cases[] = {
      {"blank /etc/timezone falls through to the link", " \n\t\n", Localtime::Link,
       "/usr/share/zoneinfo/Europe/Lisbon", std::nullopt, "Europe/Lisbon"},
      {"/etc/timezone trimmed and preferred", "  Europe/Paris\n", Localtime::Link,
       "/usr/share/zoneinfo/Europe/Lisbon", "UTC", "Europe/Paris"},
      {"relative link, preferred over TZ", std::nullopt, Localtime::Link,
       "../usr/share/zoneinfo/America/Sao_Paulo", "Asia/Tokyo", "America/Sao_Paulo"},
      {"link without zoneinfo/", std::nullopt, Localtime::Link, "/UTC", std::nullopt, "UTC"},
      {"regular file, TZ unset", std::nullopt, Localtime::RegularFile, "", std::nullopt, ""},
      {"regular file, TZ taken unchanged", std::nullopt, Localtime::RegularFile, "",
       " :Europe/Berlin", " :Europe/Berlin"},
      {"nothing, TZ empty", std::nullopt, Localtime::Missing, "", "", ""},
      {"nothing, TZ set", "", Localtime::Missing, "", "America/Recife", "America/Recife"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so no file or link of an earlier one can answer.
    TempTree tree;
    // nullopt writes no file, while "" writes an empty one. Both must fall through to the next
    // source.
    if (c.timezoneFile) tree.write("etc/timezone", *c.timezoneFile);
    // Only the text of the target matters. Nothing creates the zone file in the tree, so the probe
    // must read the link and not follow it.
    if (c.localtime == Localtime::Link) tree.symlink("etc/localtime", c.linkTarget);
    if (c.localtime == Localtime::RegularFile) tree.write("etc/localtime", "TZif2\n");
    EnvGuard env;
    if (c.tz) {
      env.set("TZ", *c.tz);
    } else {
      env.unset("TZ");
    }
    EXPECT_EQ(getTimeZone(HostFiles(tree.path())), c.want) << c.name;
  }
}

// The live disk's size is not known here, so only relations are checked: free does not exceed
// total, and used is exactly their difference.
TEST(InventoryProbesTest, DiskSpecsFollowTheRoot) {
  DiskSpecs real = getDiskSpecs(HostFiles());
  EXPECT_GT(real.totalGB, 0);
  EXPECT_LE(real.freeGB, real.totalGB);
  EXPECT_EQ(real.usedGB, real.totalGB - real.freeGB);

  // procfs reports no blocks, so a probe that ignores the root shows up here.
  DiskSpecs proc = getDiskSpecs(HostFiles("/proc"));
  EXPECT_EQ(proc.totalGB, 0);
  EXPECT_EQ(proc.usedGB, 0);
}

// Compares the probe with the name the kernel publishes under /proc. That file ends with a line
// end, hence the trim.
TEST(InventoryProbesTest, HostnameIsTheKernelNodeName) {
  std::optional<std::string> name = HostFiles().read("/proc/sys/kernel/hostname");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(getHostname(), std::string(trimSpace(*name)));
}

// Whether the kernel itself can start this test binary again, as the
// threadsafe death tests do: not when it runs under user-mode emulation of
// another architecture (the arm64 build on an x86-64 host) without a binfmt
// handler to pass it on to the emulator.
bool kernelStartsThisBinary() {
  // The child starts this binary again with a filter that excludes every test, so a start that
  // works runs nothing and exits with 0.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's output is discarded, so that its own test report does not mix with the parent's.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execl("/proc/self/exe", "tarvok-test", "--gtest_filter=-*", static_cast<char*>(nullptr));
    // Reached only when exec failed. _Exit skips the exit handlers and stream buffers the child
    // inherited, which would otherwise run or be written twice, and 127 tells the parent that the
    // start failed.
    std::_Exit(127);
  }
  int status = 0;
  // A failed fork gives -1, which the first test catches before waitpid is called. A child ended
  // by a signal also counts as a failed start.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The count must come from the affinity mask, taken once: restrict the mask
// to one processor before the first call, widen it again, and the count stays
// 1. Runs in a freshly started child so the count is not yet taken.
TEST(ProcessorCountDeathTest, CountsTheAffinityMaskOnce) {
  // Kept so that the child can widen the mask again and the parent can check its own count against
  // it.
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  // With a single processor the mask cannot be narrowed, so the count would be 1 whether it was
  // kept or not. Only the plain value is checked then.
  if (CPU_COUNT(&original) < 2) {
    EXPECT_EQ(getProcessorCount(), 1);
    GTEST_SKIP() << "needs two usable processors";
  }
  if (!kernelStartsThisBinary()) {
    GTEST_SKIP() << "the kernel cannot start this binary again (user-mode emulation without "
                    "binfmt_misc), and the child must be a fresh process";
  }

  // The threadsafe style starts the binary anew and runs just this test. A plain fork would
  // inherit a count already taken in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child picks the first processor of its own mask, since processor 0 may not be allowed:
  // with a mask of 2 and 3, cpu ends at 2. The search ends because at least two bits are set. Exit
  // code 2 means that the mask could not be changed and 1 that a count was wrong. The line on
  // stderr must match as well, and it shows both counts when the test fails.
  EXPECT_EXIT(
      {
        int cpu = 0;
        while (!CPU_ISSET(cpu, &original)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
        long restricted = static_cast<long>(getProcessorCount());
        if (::sched_setaffinity(0, sizeof original, &original) != 0) std::_Exit(2);
        long widened = static_cast<long>(getProcessorCount());
        std::fprintf(stderr, "restricted %ld widened %ld\n", restricted, widened);
        std::_Exit(restricted == 1 && widened == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "restricted 1 widened 1");

  // Only here, after the child has run its part: the child re-runs this
  // body up to the statement above and must not take the count early.
  EXPECT_EQ(getProcessorCount(), CPU_COUNT(&original));
}

// ---------------------------------------------------------------------------
// Interface addresses and the public address

TEST(InterfaceAddressesTest, ListsLoopbackInFamilySizes) {
  // Starts with a three-byte entry on purpose: if the function appended to the list instead of
  // replacing it, the size check below would find this entry.
  std::vector<IPBytes> addresses{IPBytes{1, 2, 3}};
  ASSERT_TRUE(listInterfaceAddresses(addresses));
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), v4(127, 0, 0, 1)), addresses.end());
  for (const IPBytes& ip : addresses) {
    // 4 bytes for IPv4 and 16 for IPv6, the two sizes pickIPv4Address knows how to read.
    EXPECT_TRUE(ip.size() == 4 || ip.size() == 16) << ip.size();
  }
}

// An empty setting counts as unset and gives the built-in URL. Any other text is returned
// unchanged, without a slash added at the end.
TEST(PublicIPTest, ServiceURLFromEnvironment) {
  EnvGuard env;
  env.unset("AGENT_PUBLIC_IP_URL");
  EXPECT_EQ(publicIPServiceURL(), build::kDefaultPublicIPURL);
  env.set("AGENT_PUBLIC_IP_URL", "");
  EXPECT_EQ(publicIPServiceURL(), build::kDefaultPublicIPURL);
  env.set("AGENT_PUBLIC_IP_URL", "http://127.0.0.1:8080");
  EXPECT_EQ(publicIPServiceURL(), "http://127.0.0.1:8080");
}

TEST(PublicIPTest, ReplyMustBeAnAddress) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {" 203.0.113.7\r\n", "203.0.113.7"},
      {"\u00a0\u3000198.51.100.7\u00a0\n", "198.51.100.7"},
      {"2001:db8::7\u2028", "2001:db8::7"},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
      {"", std::nullopt},
      {" \n\u00a0", std::nullopt},
      {"not an address", std::nullopt},
      {"<html><body>Login required</body></html>", std::nullopt},
      {std::string(419 * 1024, '7'), std::nullopt},
      {"198.51.100.7 junk", std::nullopt},
      {"198.51.100.7\n198.51.100.8", std::nullopt},
      {std::string("198.51.100.7\0junk", 17), std::nullopt},
      {"198.51.100.7\u200b", std::nullopt},  // zero-width space is no white space
      {"198.51.100", std::nullopt},
      {"198.51.100.256", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes are printed, as one of the bodies is 419 KB long.
    EXPECT_EQ(publicIPFromReply(c.body), c.want) << c.body.substr(0, 60);
  }
}

// The body alone decides: an address sent with status 500 is used, while an empty or unreadable
// body with status 200 leads to the fallback.
TEST(PublicIPTest, AddressFromTheReplyWhateverTheStatus) {
  std::vector<IPBytes> addresses;
  ASSERT_TRUE(listInterfaceAddresses(addresses));
  // Computed with the functions under test, since the addresses differ from machine to machine. On
  // a host with only loopback it is 127.0.0.1.
  const std::string fallback = pickIPv4Address(addresses);
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, " 203.0.113.7\n", "203.0.113.7"},
      {200, "198.51.100.7\u00a0\n", "198.51.100.7"},
      {404, "2001:db8::7", "2001:db8::7"},
      {200, "", fallback},
      {200, "\tnot an address at all \r\n", fallback},
  };
  for (const Case& c : cases) {
    TestServer server;
    // Only "/" answers: the service URL is used as given.
    server.server().Get("/", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    server.start();
    EnvGuard env;
    env.set("AGENT_PUBLIC_IP_URL", server.baseURL());
    // A new lookup for each case, so no connection to the previous case's server is carried over.
    EXPECT_EQ(PublicIPLookup().getPublicIP(), c.want) << c.status << " " << c.body;
  }
}

// The client sees a failed transfer, yet the bytes that did arrive hold a whole address. A lookup
// that dropped the body on an error would return an interface address instead.
TEST(PublicIPTest, BodyThatBreaksOffStillCounts) {
  TestServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // Promise 100 bytes, send 13, then drop the connection.
    res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      // Twelve characters of address and the line end make 13, far short of the 100 announced.
      sink.write("198.51.100.4\n", 13);
      return false;
    });
  });
  server.start();
  EnvGuard env;
  env.set("AGENT_PUBLIC_IP_URL", server.baseURL());
  EXPECT_EQ(PublicIPLookup().getPublicIP(), "198.51.100.4");
}

// The client's port tells connections apart: two requests from the same port came over one kept
// connection.
TEST(PublicIPTest, ALookupKeepsItsConnectionBetweenAsks) {
  TestServer server;
  std::mutex mu;
  std::vector<int> ports;  // the client's port of each request
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The handler runs on a server thread, so the list is locked, and only for as long as the
      // port is added.
      std::lock_guard lock(mu);
      ports.push_back(req.remote_port);
    }
    res.set_content("198.51.100.4\n", "text/plain");
  });
  server.start();
  EnvGuard env;
  env.set("AGENT_PUBLIC_IP_URL", server.baseURL());

  PublicIPLookup lookup;
  EXPECT_EQ(lookup.getPublicIP(), "198.51.100.4");
  EXPECT_EQ(lookup.getPublicIP(), "198.51.100.4");
  // The first lookup is still alive and holds its connection, so a connection opened by this one
  // has to use another port.
  PublicIPLookup other;
  EXPECT_EQ(other.getPublicIP(), "198.51.100.4");
  // Taken again for reading, because the handler writes the list on other threads.
  std::lock_guard lock(mu);
  // Three entries show that each ask reached the server and none was answered from a kept result.
  // The indexes below rely on it too.
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]) << "the second ask opened a connection of its own";
  EXPECT_NE(ports[1], ports[2]) << "another lookup shares the first one's connection";
}

TEST(PublicIPTest, UnreachableServiceFallsBackToInterfaceAddress) {
  EnvGuard env;
  // Relies on nothing listening on port 1 of the loopback address, so that connecting fails.
  env.set("AGENT_PUBLIC_IP_URL", "http://127.0.0.1:1/");
  std::vector<IPBytes> addresses;
  ASSERT_TRUE(listInterfaceAddresses(addresses));
  // With no reply at all the answer is the same as for an unusable one, the first suitable
  // interface address.
  EXPECT_EQ(PublicIPLookup().getPublicIP(), pickIPv4Address(addresses));
}

}  // namespace
}  // namespace tarvok
