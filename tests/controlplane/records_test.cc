/*
 * Fixes the JSON the agent exchanges with the control plane and the URLs it uses. Records are
 * filled by hand and toJson() is compared as text; heartbeat replies go the other way, through
 * decodeHeartbeatResponse() and then commandFromHeartbeat(). The ControlPlane tests set
 * CONTROL_PLANE_URL and check the base it yields, the requests that reach a local server and the
 * reply that is read back.
 */
#include "controlplane/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/access.h"
#include "controlplane/controlplane.h"
#include "support/env_guard.h"
#include "support/raw_servers.h"
#include "support/test_server.h"
#include "tarvok/build_config.h"

namespace tarvok {
namespace {

TEST(Records, HeartbeatBodyIsExact) {
  VPSMetadata m;
  m.AgentID = m.Hostname = "vps-01";
  m.PublicIP = "203.0.113.7";
  m.OSName = "Debian GNU/Linux 12 (bookworm)";
  m.CPUCores = 4;
  m.CPUModel = "Vendor CPU <x> & co";
  m.TotalRAMGB = 16;
  m.TotalDiskGB = 15.5;
  m.Status = "ONLINE";
  m.Region = "SA";
  m.City = "São Paulo";
  m.Latitude = -23.5475;
  m.Longitude = 0;
  m.Version = "1.2.0";
  m.TimeZone = "America/Sao_Paulo";
  // The second piece needs the delimiter j: the OS name ends in a parenthesis followed by a quote,
  // which would close a plain raw string.
  EXPECT_EQ(toJson(m),
            R"({"agent_id":"vps-01","hostname":"vps-01","public_ip":"203.0.113.7",)"
            R"j("os_name":"Debian GNU/Linux 12 (bookworm)","cpu_cores":4,)j"
            R"("cpu_model":"Vendor CPU \u003cx\u003e \u0026 co","total_ram_gb":16,)"
            R"("total_disk_gb":15.5,"status":"ONLINE","region":"SA","city":"São Paulo",)"
            R"("state":"","country":"","country_code":"","latitude":-23.5475,"longitude":0,)"
            R"("version":"1.2.0","timezone":"America/Sao_Paulo","capabilities":[]})");
  m.Capabilities = {"Docker", "IPv6"};
  EXPECT_NE(toJson(m).find(R"("capabilities":["Docker","IPv6"]})"), std::string::npos);
}

TEST(Records, CommandResponseLeavesOutAnEmptyError) {
  CommandResponse ok{"c1", true, "done\xff", ""};
  EXPECT_EQ(toJson(ok), R"({"command_id":"c1","success":true,"output":"done\ufffd"})");
  CommandResponse failed{"c2", false, "", "Ação 'x' não suportada"};
  EXPECT_EQ(toJson(failed),
            R"({"command_id":"c2","success":false,"output":"","error":"Ação 'x' não suportada"})");
}

// Fields not set here must appear as 0, so the test also relies on DetailedMetrics starting zeroed
// and on zeros being sent rather than left out.
TEST(Records, MetricsBodyKeyOrderAndTypes) {
  DetailedMetrics m;
  m.AgentID = "h";
  m.CPUUsage = 15;
  m.RAMUsage = 12.5;
  m.NetworkRX = 1010;
  m.NetworkTX = 2020;
  m.Uptime = 12345.67;
  m.KernelVersion = "6.1.0-18-amd64";
  m.DockerActive = 2;
  m.Timestamp = "2025-03-14T09:26:53-03:00";
  EXPECT_EQ(toJson(m),
            R"({"agent_id":"h","cpu_usage":15,"ram_usage":12.5,"ram_total_gb":0,)"
            R"("ram_free_gb":0,"ram_used_gb":0,"swap_total_gb":0,"swap_free_gb":0,)"
            R"("disk_usage":0,"disk_total_gb":0,"disk_free_gb":0,"disk_used_gb":0,)"
            R"("load_1m":0,"load_5m":0,"load_15m":0,"network_rx":1010,"network_tx":2020,)"
            R"("active_tcp_conns":0,"running_processes":0,"uptime":12345.67,)"
            R"("kernel_version":"6.1.0-18-amd64","docker_active":2,)"
            R"("timestamp":"2025-03-14T09:26:53-03:00"})");
}

// "recovered" travels as the text "true" or "false", not as a JSON boolean.
TEST(Records, MonitorAlertIsAFlatMapInKeyOrder) {
  MonitorAlert a{"web", "vps-01", "down", "Container web caiu", false, "2025-03-14T09:26:53Z"};
  EXPECT_EQ(toJson(a), R"({"container":"web","hostname":"vps-01","incident_type":"down",)"
                       R"("message":"Container web caiu","recovered":"false",)"
                       R"("timestamp":"2025-03-14T09:26:53Z"})");
  a.Recovered = true;
  EXPECT_NE(toJson(a).find(R"("recovered":"true")"), std::string::npos);
}

TEST(Records, HeartbeatReplyDecoding) {
  {
    HeartbeatResponse r;
    // Accepted although "Command_ID" and "ACTION" are in another case, "extra" is unknown and text
    // follows the object.
    ASSERT_TRUE(decodeHeartbeatResponse(
        R"({"Command_ID":"c9","ACTION":"restart","target":"web","extra":{"x":[1]},)"
        R"("args":{"tail":"20","since":null},"update_available":true,"latest_version":"1.3.0"})"
        " trailing",
        r));
    EXPECT_EQ(r.CommandID, "c9");
    EXPECT_EQ(r.Action, "restart");
    EXPECT_EQ(r.Target, "web");
    EXPECT_TRUE(r.UpdateAvailable);
    ASSERT_TRUE(r.Args.has_value());
    CommandRequest cmd = commandFromHeartbeat(r);
    EXPECT_EQ(cmd.arg("tail"), "20");
    // A null argument and a missing one both read as "", so arg() alone cannot tell them apart.
    EXPECT_EQ(cmd.arg("since"), "");
    EXPECT_EQ(cmd.arg("missing"), "");
  }
  {
    // A wrong type anywhere makes the whole reply unreadable for the loop.
    HeartbeatResponse r;
    EXPECT_FALSE(decodeHeartbeatResponse(R"({"action":"logs","args":{"tail":20}})", r));
    // A field that fits is filled even though decoding returns false, so callers must go by the
    // return value and not by a non-empty Action.
    EXPECT_EQ(r.Action, "logs");
    HeartbeatResponse r2;
    EXPECT_FALSE(decodeHeartbeatResponse(R"({"update_available":"true"})", r2));
    HeartbeatResponse r3;
    EXPECT_FALSE(decodeHeartbeatResponse(R"({"args":5})", r3));
    // Also when a later occurrence of the key holds a value that fits.
    HeartbeatResponse r4;
    EXPECT_FALSE(decodeHeartbeatResponse(R"({"action":5,"action":"start","target":"web"})", r4));
  }
  for (const char* bad : {"", "   ", "not json", "[1,2]", "\"text\"", "{\"action\":"}) {
    HeartbeatResponse r;
    EXPECT_FALSE(decodeHeartbeatResponse(bad, r)) << bad;
  }
  HeartbeatResponse none;
  // A reply without a command is valid. Null args leave Args unset, and commandFromHeartbeat() has
  // to cope with that.
  ASSERT_TRUE(decodeHeartbeatResponse(R"({"status":"ok","args":null})", none));
  EXPECT_FALSE(none.Args.has_value());
  EXPECT_EQ(commandFromHeartbeat(none).arg("x"), "");
}

TEST(ControlPlane, BaseURLFromEnvironmentAtEveryUse) {
  testing::EnvGuard env;
  env.unset("CONTROL_PLANE_URL");
  // Unset and empty both fall back to the built-in URL. The changing results within one process
  // show that the value is not cached.
  EXPECT_EQ(controlPlaneURL(), build::kDefaultControlPlaneURL);
  env.set("CONTROL_PLANE_URL", "");
  EXPECT_EQ(controlPlaneURL(), build::kDefaultControlPlaneURL);
  env.set("CONTROL_PLANE_URL", "http://127.0.0.1:9/base/");
  EXPECT_EQ(controlPlaneURL(), "http://127.0.0.1:9/base/");
}

TEST(ControlPlane, PostsGoToTheEndpointUnderTheBaseAsWritten) {
  testing::TestServer server;
  std::string path, contentType, body;
  server.server().Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    path = req.path;
    contentType = req.get_header_value("Content-Type");
    body = req.body;
    // A 204 without a body must still count as a successful post.
    res.status = 204;
  });
  server.start();
  testing::EnvGuard env;
  // A base ending in "/" gives two slashes.
  env.set("CONTROL_PLANE_URL", server.baseURL() + "/api/");
  HttpClient client(std::chrono::seconds(5));
  auto reply = postCommandResponse(client, CommandResponse{"c1", true, "ok", ""});
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(path, "/api//agent/command/response");
  EXPECT_EQ(contentType, "application/json");
  EXPECT_EQ(body, R"({"command_id":"c1","success":true,"output":"ok"})");

  ASSERT_TRUE(postMonitorAlert(MonitorAlert{"web", "h", "down", "m", false, "t"}).ok());
  EXPECT_EQ(path, "/api//agent/monitor-alert");
}

// The base URL's path goes out as written, on every request and with the
// options of a control-plane client: "." and ".." kept, a blank as %20 (the
// transport would refuse it as it is).
TEST(ControlPlane, TheBasePathIsSentAsWritten) {
  // The raw request target is needed here: httplib's req.path is already percent-decoded and would
  // show a blank where %20 was sent.
  testing::RawPeer server(testing::PeerScript{testing::writeBytes(testing::wholeReply(200, "{}"))});
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const ControlPlaneAccess access;
  HttpClient client(access.clientOptions(std::chrono::seconds(5)));
  testing::EnvGuard env;
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/admin/infra", "/api/v1/admin/infra"},
      {"/a/../b/./c", "/a/../b/./c"},
      {"/my api/../v1", "/my%20api/../v1"},
  };
  for (const auto& [base, sent] : cases) {
    SCOPED_TRACE(base);
    // The client is shared by all cases, so the base must be looked up at each call and not kept
    // from the first one.
    env.set("CONTROL_PLANE_URL", origin + base);
    // The peer keeps the requests of earlier cases. With five calls a case, this case's own start
    // at index 0, 5 or 10.
    const size_t before = server.requests().size();
    ASSERT_TRUE(postHeartbeat(client, VPSMetadata{}).ok());
    ASSERT_TRUE(postMetrics(client, DetailedMetrics{}).ok());
    ASSERT_TRUE(postCommandResponse(client, CommandResponse{"c1", true, "", ""}).ok());
    ASSERT_TRUE(postMonitorAlert(MonitorAlert{"web", "h", "down", "m", false, "t"}, access).ok());
    ASSERT_TRUE(fetchLatestVersion(client).ok());
    std::vector<std::string> targets;
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) targets.push_back(requests[i].target);
    EXPECT_EQ(targets,
              (std::vector<std::string>{sent + "/agent/heartbeat", sent + "/agent/metrics",
                                        sent + "/agent/command/response",
                                        sent + "/agent/monitor-alert", sent + "/agent/latest"}));
  }
}

TEST(ControlPlane, LatestVersionIsReadWhateverTheStatus) {
  testing::TestServer server;
  server.server().Get("/agent/latest", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"latest_version":"1.3.0","download_url":7})", "application/json");
  });
  server.start();
  testing::EnvGuard env;
  env.set("CONTROL_PLANE_URL", server.baseURL());
  HttpClient client(std::chrono::seconds(5));
  auto reply = fetchLatestVersion(client);
  // ok() tells that a reply arrived, not that it reports success or could be read: status 500
  // passes. "download_url" is 7 where text is expected, so decoded is false, yet LatestVersion is
  // kept and DownloadURL stays empty. Callers have to check decoded as well.
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply->decoded);
  EXPECT_EQ(reply->info.LatestVersion, "1.3.0");
  EXPECT_EQ(reply->info.DownloadURL, "");
}

}  // namespace
}  // namespace tarvok
