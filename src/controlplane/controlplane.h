#pragma once
// The control-plane base URL and the five requests sent to it.

#include <string>

#include "base/http_client.h"
#include "controlplane/access.h"
#include "controlplane/records.h"

namespace tarvok {

// CONTROL_PLANE_URL when set and not empty, unchanged; else the build default.
// Read anew at every call.
std::string controlPlaneURL();

// Endpoint paths, appended to the base URL as they stand.
inline constexpr const char* kHeartbeatPath = "/agent/heartbeat";
inline constexpr const char* kMetricsPath = "/agent/metrics";
inline constexpr const char* kCommandResponsePath = "/agent/command/response";
inline constexpr const char* kMonitorAlertPath = "/agent/monitor-alert";
inline constexpr const char* kLatestPath = "/agent/latest";

// The most a heartbeat or latest-version reply may hold. Only its first JSON
// value is read: reading stops once that is complete.
inline constexpr size_t kControlPlaneReplyLimit = 1024 * 1024;

// Each builds its URL from controlPlaneURL() at the call.
Result<HttpResponse> postHeartbeat(HttpClient& client, const VPSMetadata& m);
// The replies of these three are not read: the status comes back, the body
// stays empty, and the connection is kept only if the reply was complete.
Result<HttpResponse> postMetrics(HttpClient& client, const DetailedMetrics& m);
Result<HttpResponse> postCommandResponse(HttpClient& client, const CommandResponse& r);
// Uses a new client with a 10-second limit for each alert, made with
// `access`.
Status postMonitorAlert(const MonitorAlert& alert, const ControlPlaneAccess& access = {});
// GET of the latest-version endpoint; the body is read whatever the status.
// `decoded` tells whether the body decoded without fault (the record is
// filled as far as it could be either way).
struct LatestVersionReply {
  LatestVersionInfo info;
  bool decoded = false;
};
Result<LatestVersionReply> fetchLatestVersion(HttpClient& client);

}  // namespace tarvok
