// The web server probe against a real server's admin API on localhost:2019,
// started by the test fixture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probes/capabilities.h"
#include "probes/host_files.h"
#include "support/env_guard.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

namespace support = ::tarvok::testing;

// The host's own admin URL, an empty file tree (so the binary cannot be what
// is found) and no addresses.
std::vector<std::string> probeWithEmptyTree() {
  const HostFiles host(std::string(TARVOK_FIXTURES_DIR) + "/capabilities/does-not-exist");
  CapabilityProbes probes;
  probes.listAddresses = [](std::vector<IPBytes>&) { return false; };
  return getCapabilities(host, EngineClient::fromEnvironment(), probes);
}

TEST(CaddyAdminTest, RealAdminAPIIsFound) {
  EXPECT_EQ(probeWithEmptyTree(), std::vector<std::string>{"Caddy"});
}

TEST(CaddyAdminTest, ProxySettingsDoNotGetInTheWay) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(support::closedPort());
  support::EnvGuard env;
  env.proxyAll(dead);
  EXPECT_EQ(probeWithEmptyTree(), std::vector<std::string>{"Caddy"});
}

}  // namespace
}  // namespace tarvok
