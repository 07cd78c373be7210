/*
 * Checks which capability names a host is given, from three sources: files below a root directory,
 * the web server's admin API and the list of network addresses. Each test starts from probes that
 * find nothing and replaces just the one it is about, so a name in the result can be traced to a
 * single cause. Files come from fixture directories or from temporary trees built per case, never
 * from the machine's own root. The engine client takes part through its socket path, which is
 * looked up inside the same tree.
 */
#include "probes/capabilities.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controlplane/records.h"
#include "probes/host_files.h"
#include "support/env_guard.h"
#include "support/host_tree.h"
#include "support/raw_servers.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using ::tarvok::testing::TempTree;

namespace fs = std::filesystem;
namespace support = ::tarvok::testing;
using Names = std::vector<std::string>;
using support::EnvGuard;

const std::string kFixtures = std::string(TARVOK_FIXTURES_DIR) + "/capabilities";

// The length marks the family: 4 bytes for IPv4, 16 for IPv6.
IPBytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}
// Puts head at the front, last in byte 15 and zeros between, so {0xfe, 0x80} and 1 make fe80::1.
// The copy isn't bounded, so head must not be longer than 16 bytes.
IPBytes v6(std::initializer_list<uint8_t> head, uint8_t last) {
  IPBytes ip(16, 0);
  std::copy(head.begin(), head.end(), ip.begin());
  ip[15] = last;
  return ip;
}
const IPBytes kLoopback6 = v6({}, 1);
const IPBytes kMapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2}, 7);
const IPBytes kLinkLocal = v6({0xfe, 0x80}, 1);

// Probes that find nothing outside the file tree: no admin API, a host
// with only loopback and IPv4 addresses.
CapabilityProbes quietProbes() {
  CapabilityProbes p;
  // A port nobody listens on is refused at once, and a web server running on the test machine
  // can't be found by accident.
  p.caddyAdmin = CaddyAdminAddress{"http://127.0.0.1:" + std::to_string(support::closedPort()), ""};
  p.listAddresses = [](std::vector<IPBytes>& out) {
    out = {v4(127, 0, 0, 1), kLoopback6, v4(192, 0, 2, 7), kMapped};
    return true;
  };
  return p;
}

bool has(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(CapabilitiesTest, HostWithNothingSendsAnEmptyList) {
  const Names names = getCapabilities(HostFiles(kFixtures + "/does-not-exist"),
                                      EngineClient::fromEnvironment(), quietProbes());
  EXPECT_EQ(names, Names{});

  VPSMetadata m;
  // An empty result must reach the control plane as [], not as null or a missing key.
  m.Capabilities = names;
  EXPECT_NE(toJson(m).find(R"("capabilities":[]})"), std::string::npos) << toJson(m);
}

TEST(CapabilitiesTest, HostWithEverythingListsEachOnceInOrder) {
  // The admin API answers 404 and the binary is there too: still one "Caddy".
  support::TestServer admin;
  // Counts requests to show that an error status ends the probe: 404 proves that a server is
  // there, and nothing is asked again.
  int adminRequests = 0;
  admin.server().Get("/config/", [&](const httplib::Request&, httplib::Response& res) {
    ++adminRequests;
    res.status = 404;
  });
  admin.start();
  CapabilityProbes probes = quietProbes();
  probes.caddyAdmin = CaddyAdminAddress{admin.baseURL(), ""};
  probes.listAddresses = [](std::vector<IPBytes>& out) {
    out = {v4(127, 0, 0, 1), kLoopback6, kLinkLocal};
    return true;
  };
  // The order is part of the expectation, not just the set of names. The link-local address is
  // what brings in "IPv6".
  EXPECT_EQ(
      getCapabilities(HostFiles(kFixtures + "/full"), EngineClient::fromEnvironment(), probes),
      (Names{"Docker", "Caddy", "PostgreSQL", "SSD", "IPv6", "Backup"}));
  EXPECT_EQ(adminRequests, 1);
}

TEST(CapabilitiesTest, CaddyByAdminAPIOrElseByBinary) {
  support::TestServer answering;
  answering.server().Get("/config/",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  answering.start();
  // Takes connections but never answers, so the probe has to run into its own time limit; the
  // closed port fails straight away.
  support::SilentListener silent;
  const std::string closed = "http://127.0.0.1:" + std::to_string(support::closedPort());
  const std::string hanging = "http://127.0.0.1:" + std::to_string(silent.port());

  struct Case {
    std::string name, url, root;
    bool want;
  } cases[] = {
      {"admin answers 404, no binary", answering.baseURL(), "does-not-exist", true},
      {"nothing listening, binary present", closed, "caddy-binary", true},
      {"nothing listening, no binary", closed, "does-not-exist", false},
      {"admin never answers, binary present", hanging, "caddy-binary", true},
      {"admin never answers, no binary", hanging, "does-not-exist", false},
  };
  for (const Case& c : cases) {
    CapabilityProbes probes = quietProbes();
    probes.caddyAdmin = CaddyAdminAddress{c.url, ""};
    const HostFiles host(kFixtures + "/" + c.root);
    const auto start = std::chrono::steady_clock::now();
    const Names names = getCapabilities(host, EngineClient::fromEnvironment(), probes);
    // A silent admin API costs its 1-second limit, not more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(names, c.want ? Names{"Caddy"} : Names{}) << c.name;
  }
}

// What counts is that the path resolves to something: an empty file, a directory or a link to an
// existing file will do.
TEST(CapabilitiesTest, FilesCountWhenStatSucceeds) {
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    // A relative target is resolved from the link's own directory, so "../../opt/tar" seen from
    // usr/bin is opt/tar inside the tree.
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    Names want;
  } cases[] = {
      {"pg_dump alone", {"usr/bin/pg_dump"}, {}, {}, {"PostgreSQL"}},
      {"psql alone", {"usr/bin/psql"}, {}, {}, {"PostgreSQL"}},
      {"any kind of file", {}, {"var/run/docker.sock", "usr/bin/tar"}, {}, {"Docker", "Backup"}},
      {"links are followed", {"opt/tar"}, {}, {{"usr/bin/tar", "../../opt/tar"}}, {"Backup"}},
      {"a dangling link is missing", {}, {}, {{"usr/bin/tar", "/nonexistent/tar"}}, {}},
      {"tools elsewhere do not count",
       {"usr/local/bin/tar", "bin/psql", "run/docker.sock"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    // A new tree per case, so files of an earlier case can't add a name.
    TempTree tree;
    for (const auto& f : c.files) tree.write(f, "");
    for (const auto& d : c.dirs) tree.mkdir(d);
    for (const auto& [path, target] : c.links) tree.symlink(path, target);
    EXPECT_EQ(
        getCapabilities(HostFiles(tree.path()), EngineClient::fromEnvironment(), quietProbes()),
        c.want)
        << c.name;
  }
}

TEST(CapabilitiesTest, DockerIsTheSocketTheEngineClientUses) {
  TempTree tree;
  // Away from the default socket path, so it is found only if DOCKER_HOST is followed.
  tree.write("run/engine/docker.sock", "");
  const HostFiles host(tree.path());
  EnvGuard env;
  env.set("DOCKER_HOST", "unix:///run/engine/docker.sock");
  EXPECT_EQ(getCapabilities(host, EngineClient::fromEnvironment(), quietProbes()), Names{"Docker"});
  // A TCP address names no file, so the default socket path is looked up instead, and this tree
  // has none.
  env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");  // not a socket path: the default one
  EXPECT_EQ(getCapabilities(host, EngineClient::fromEnvironment(), quietProbes()), Names{});
}

// One device reading 0 is enough. Blanks around the value are dropped, so " \t0 \n" counts, but
// what remains must be exactly "0": "00", "0.0" and "0 1" don't.
TEST(CapabilitiesTest, SSDWhenSomeBlockDeviceIsNotRotational) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> devices;  // name, rotational ("-": no file)
    bool want;
  } cases[] = {
      {"sda spins, nvme0n1 does not", {{"sda", "1\n"}, {"nvme0n1", "0\n"}}, true},
      {"all spin", {{"sda", "1\n"}, {"sdb", "1\n"}}, false},
      {"blanks around the 0", {{"vda", " \t0 \n"}}, true},
      {"not exactly 0", {{"sda", "00\n"}, {"sdb", "0.0"}, {"sdc", "0 1"}}, false},
      {"an empty file", {{"sda", ""}}, false},
      {"unreadable entries are skipped", {{"loop0", "-"}, {"zram0", "0"}}, true},
      {"no block devices", {}, false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    // Made even for a case without devices, so that case tests an empty directory and not a
    // missing one.
    tree.mkdir("sys/block");
    for (const auto& [dev, rotational] : c.devices) {
      if (rotational == "-") {
        // The device is there but its rotational file is not; the search must go on to the next
        // device.
        tree.mkdir("sys/block/" + dev);
      } else {
        tree.write("sys/block/" + dev + "/queue/rotational", rotational);
      }
    }
    EXPECT_EQ(
        getCapabilities(HostFiles(tree.path()), EngineClient::fromEnvironment(), quietProbes()),
        c.want ? Names{"SSD"} : Names{})
        << c.name;
  }
}

TEST(CapabilitiesTest, IPv6WhenSomeAddressIsIPv6Proper) {
  struct Case {
    std::string name;
    std::vector<IPBytes> addresses;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"loopback and IPv4 only", {v4(127, 0, 0, 1), kLoopback6, v4(203, 0, 113, 5)}, false},
      {"IPv4-mapped is IPv4", {kMapped}, false},
      {"link-local counts", {v4(10, 0, 0, 2), kLinkLocal}, true},
      {"global", {kLoopback6, v6({0x20, 0x01, 0x0d, 0xb8}, 5)}, true},
  };
  for (const Case& c : cases) {
    // The address rule is checked directly here, and its place in the whole probe below.
    EXPECT_EQ(holdsIPv6Address(c.addresses), c.want) << c.name;
  }

  // A listing that fails leaves the name out, whatever it gathered.
  const HostFiles host(kFixtures + "/does-not-exist");
  CapabilityProbes probes = quietProbes();
  // Fills in an address that would count and then reports failure: the return value decides, not
  // what was gathered. The same address with true, further down, gives the name.
  probes.listAddresses = [](std::vector<IPBytes>& out) {
    out = {kLinkLocal};
    return false;
  };
  EXPECT_FALSE(has(getCapabilities(host, EngineClient::fromEnvironment(), probes), "IPv6"));
  probes.listAddresses = [](std::vector<IPBytes>& out) {
    out = {kLinkLocal};
    return true;
  };
  EXPECT_TRUE(has(getCapabilities(host, EngineClient::fromEnvironment(), probes), "IPv6"));
}

}  // namespace
}  // namespace tarvok
