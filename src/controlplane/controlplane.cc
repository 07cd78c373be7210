#include "controlplane/controlplane.h"

#include <cstdlib>

#include "tarvok/build_config.h"

namespace tarvok {

std::string ControlPlaneURL() {
  const char* env = std::getenv("CONTROL_PLANE_URL");
  if (env && *env) return env;
  return build::kDefaultControlPlaneURL;
}

Result<HttpResponse> postHeartbeat(HttpClient& client, const VPSMetadata& m) {
  return client.postJson(ControlPlaneURL() + kHeartbeatPath, toJson(m));
}

Result<HttpResponse> postMetrics(HttpClient& client, const DetailedMetrics& m) {
  return client.postJson(ControlPlaneURL() + kMetricsPath, toJson(m));
}

Result<HttpResponse> postCommandResponse(HttpClient& client, const CommandResponse& r) {
  return client.postJson(ControlPlaneURL() + kCommandResponsePath, toJson(r));
}

Status postMonitorAlert(const MonitorAlert& alert) {
  HttpClient client(std::chrono::seconds(10));
  auto reply = client.postJson(ControlPlaneURL() + kMonitorAlertPath, toJson(alert));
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
