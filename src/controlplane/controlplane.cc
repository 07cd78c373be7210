#include "controlplane/controlplane.h"

#include <cstdlib>

#include "tarvok/build_config.h"

namespace tarvok {
namespace {

// A post whose reply is never looked at: the body is read and dropped as it
// arrives, so a reply without end costs at most the client's time limit,
// never memory.
Result<HttpResponse> postUnread(HttpClient& client, std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.bodySink = [](long, std::string_view) { return true; };
  return client.send(request);
}

}  // namespace

std::string ControlPlaneURL() {
  const char* env = std::getenv("CONTROL_PLANE_URL");
  if (env && *env) return env;
  return build::kDefaultControlPlaneURL;
}

Result<HttpResponse> postHeartbeat(HttpClient& client, const VPSMetadata& m) {
  return client.postJson(ControlPlaneURL() + kHeartbeatPath, toJson(m));
}

Result<HttpResponse> postMetrics(HttpClient& client, const DetailedMetrics& m) {
  return postUnread(client, ControlPlaneURL() + kMetricsPath, toJson(m));
}

Result<HttpResponse> postCommandResponse(HttpClient& client, const CommandResponse& r) {
  return postUnread(client, ControlPlaneURL() + kCommandResponsePath, toJson(r));
}

Status postMonitorAlert(const MonitorAlert& alert) {
  HttpClient client(std::chrono::seconds(10));
  auto reply = postUnread(client, ControlPlaneURL() + kMonitorAlertPath, toJson(alert));
  if (!reply) return reply.error();
  return {};
}

Result<LatestVersionReply> fetchLatestVersion(HttpClient& client) {
  auto reply = client.get(ControlPlaneURL() + kLatestPath);
  if (!reply) return reply.error();
  LatestVersionReply out;
  out.decoded = decodeLatestVersion(reply->body, out.info);
  return out;
}

}  // namespace tarvok
