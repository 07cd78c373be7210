/*
 * Turns the agent's records into JSON, sends them to the control plane and hands back the outcome.
 * The base URL is looked up again for each request, so a client is not bound to one. Heartbeat and
 * latest-version replies are read under a size limit, while metrics, command responses and alerts
 * leave theirs unread. An error comes back only when the send itself fails; HTTP statuses are not
 * judged here.
 */
#include "controlplane/controlplane.h"

#include <cstdlib>

#include "tarvok/build_config.h"

namespace tarvok {
namespace {

// A post whose reply is never looked at: it is closed at its head unless
// the rest has already arrived, so a slow or endless reply costs neither
// time nor memory.
Result<HttpResponse> postUnread(HttpClient& client, std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.bodyUse = BodyUse::Unread;
  return client.send(request);
}

}  // namespace

std::string controlPlaneURL() {
  const char* env = std::getenv("CONTROL_PLANE_URL");
  if (env && *env) return env;
  return build::kDefaultControlPlaneURL;
}

Result<HttpResponse> postHeartbeat(HttpClient& client, const VPSMetadata& m) {
  HttpRequest request;
  request.method = "POST";
  request.url = controlPlaneURL() + kHeartbeatPath;
  request.body = toJson(m);
  request.bodyLimit = kControlPlaneReplyLimit;
  request.bodyUse = BodyUse::FirstJsonValue;
  return client.send(request);
}

Result<HttpResponse> postMetrics(HttpClient& client, const DetailedMetrics& m) {
  return postUnread(client, controlPlaneURL() + kMetricsPath, toJson(m));
}

Result<HttpResponse> postCommandResponse(HttpClient& client, const CommandResponse& r) {
  return postUnread(client, controlPlaneURL() + kCommandResponsePath, toJson(r));
}

// Success means only that the send went through: a reply with status 500 also gives the empty
// Status.
Status postMonitorAlert(const MonitorAlert& alert, const ControlPlaneAccess& access) {
  HttpClient client(access.clientOptions(std::chrono::seconds(10)));
  auto reply = postUnread(client, controlPlaneURL() + kMonitorAlertPath, toJson(alert));
  if (!reply) return reply.error();
  return {};
}

// A body that does not decode is no error: the result then carries `decoded` as false, so a caller
// has to check both.
Result<LatestVersionReply> fetchLatestVersion(HttpClient& client) {
  HttpRequest request;
  request.url = controlPlaneURL() + kLatestPath;
  request.bodyLimit = kControlPlaneReplyLimit;
  request.bodyUse = BodyUse::FirstJsonValue;
  auto reply = client.send(request);
  if (!reply) return reply.error();
  LatestVersionReply out;
  out.decoded = decodeLatestVersion(reply->body, out.info);
  return out;
}

}  // namespace tarvok
