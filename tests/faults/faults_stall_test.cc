// Local peers that take a connection and never answer, each at the agent's
// real time limit for it (no shortened limits here). They stall side by
// side, so the whole costs the longest limit once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "faults/fault_peers.h"
#include "probes/geo.h"
#include "probes/inventory.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/raw_servers.h"

namespace tarvok::faults {
namespace {

using testing::EnvGuard;
using testing::SilentListener;

std::string silentURL(const SilentListener& l, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(l.port()) + path;
}

// Runs `f` on its own thread; the future holds its duration in seconds.
template <typename F>
std::future<double> timed(F f) {
  return std::async(std::launch::async, [f] {
    const auto start = Clock::now();
    f();
    return secondsBetween(start, Clock::now());
  });
}

TEST(StalledPeers, EachIsCutOffAtTheAgentsLimitForIt) {
  testing::FakeEngine engine;
  engine.hang();
  SilentListener geo1, geo2, geo3, publicIP;
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost())
      .set("AGENT_GEO_URLS",
           silentURL(geo1, "/") + "," + silentURL(geo2, "/json/") + "," + silentURL(geo3, "/json"))
      .set("AGENT_PUBLIC_IP_URL", silentURL(publicIP, "/"))
      .unset("AGENT_REGION");
  GeoLookup geo;
  PublicIPLookup publicIPLookup;
  // The engine client as the agent makes it at start.
  const EngineClient client = EngineClient::fromEnvironment();
  ASSERT_EQ(client.limits().read, std::chrono::seconds(15)) << "the real limit, not a test's";

  CommandResponse logs;
  std::string region, ip;
  auto logsTook = timed([&] { logs = testing::runCommand(client, "logs", "web"); });
  auto geoTook = timed([&] { region = geo.getRegion(); });
  auto ipTook = timed([&] { ip = publicIPLookup.getPublicIP(); });

  // An engine read: 15 s, then the error is the command's response.
  const double t1 = logsTook.get();
  EXPECT_GE(t1, 14.5);
  EXPECT_LT(t1, 20.0);
  EXPECT_FALSE(logs.Success);
  EXPECT_EQ(logs.Output, "");
  EXPECT_TRUE(logs.Error.starts_with(
      "Get \"http://localhost/containers/web/logs?stdout=true&stderr=true&tail=100\": "))
      << logs.Error;
  EXPECT_NE(logs.Error.find("timed out"), std::string::npos) << logs.Error;

  // Three silent location services: 5 s each, then the region is unknown
  // for good and the location stays empty.
  const double t2 = geoTook.get();
  EXPECT_GE(t2, 14.5);
  EXPECT_LT(t2, 20.0);
  EXPECT_EQ(region, "UNK");
  const Location where = geo.locate();
  EXPECT_EQ(where.Region, "UNK");
  EXPECT_EQ(where.CountryCode, "");

  // A silent address service: 5 s, then an address of this host's own.
  const double t3 = ipTook.get();
  EXPECT_GE(t3, 4.5);
  EXPECT_LT(t3, 9.0);
  std::vector<IPBytes> addresses;
  ASSERT_TRUE(listInterfaceAddresses(addresses));
  EXPECT_EQ(ip, pickIPv4Address(addresses));
}

}  // namespace
}  // namespace tarvok::faults
