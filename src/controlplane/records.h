#pragma once
// The records exchanged with the control plane and their JSON forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

struct VPSMetadata {
  std::string AgentID;
  std::string Hostname;
  std::string PublicIP;
  std::string OSName;
  int64_t CPUCores = 0;
  std::string CPUModel;
  double TotalRAMGB = 0;
  double TotalDiskGB = 0;
  std::string Status;
  std::string Region;
  std::string City;
  std::string State;
  std::string Country;
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
  std::string Version;
  std::string TimeZone;
  std::vector<std::string> Capabilities;
};

struct HeartbeatResponse {
  std::string Status;
  bool UpdateAvailable = false;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string CommandID;
  std::string Action;
  std::string Target;
  // Absent when the reply had no "args" (or null).
  std::optional<std::map<std::string, std::string>> Args;
};

struct CommandRequest {
  std::string CommandID;
  std::string Action;
  std::string Target;
  std::optional<std::map<std::string, std::string>> Args;

  // The named argument, or the empty text when absent.
  std::string arg(std::string_view name) const;
};

struct CommandResponse {
  std::string CommandID;
  bool Success = false;
  std::string Output;
  std::string Error;  // left out of the JSON when empty
};

struct DetailedMetrics {
  std::string AgentID;
  double CPUUsage = 0;
  double RAMUsage = 0;
  double RAMTotalGB = 0;
  double RAMFreeGB = 0;
  double RAMUsedGB = 0;
  double SwapTotalGB = 0;
  double SwapFreeGB = 0;
  double DiskUsage = 0;
  double DiskTotalGB = 0;
  double DiskFreeGB = 0;
  double DiskUsedGB = 0;
  double Load1m = 0;
  double Load5m = 0;
  double Load15m = 0;
  int64_t NetworkRX = 0;
  int64_t NetworkTX = 0;
  int64_t ActiveTCPConns = 0;
  int64_t RunningProcesses = 0;
  double Uptime = 0;
  std::string KernelVersion;
  int64_t DockerActive = 0;
  std::string Timestamp;
};

struct LatestVersionInfo {
  std::string LatestVersion;
  std::string DownloadURL;
  // Optional hex SHA-256 of the download ("sha256"); checked when given.
  std::string Sha256;
};

// Monitor-alert body: always these six keys, written in byte order.
struct MonitorAlert {
  std::string Container;
  std::string Hostname;
  std::string IncidentType;  // "down", "unhealthy", "restart_loop"
  std::string Message;
  bool Recovered = false;  // sent as the text "true" / "false"
  std::string Timestamp;
};

std::string toJson(const VPSMetadata& m);
std::string toJson(const CommandResponse& r);
std::string toJson(const DetailedMetrics& m);
std::string toJson(const MonitorAlert& a);

// Decodes a heartbeat reply into `out` (fresh by the caller). False when the
// body is not JSON, not an object, or a member had the wrong type; members
// read before and after such a member are still filled.
bool decodeHeartbeatResponse(std::string_view body, HeartbeatResponse& out);
// Same rules for the latest-version reply.
bool decodeLatestVersion(std::string_view body, LatestVersionInfo& out);

CommandRequest commandFromHeartbeat(const HeartbeatResponse& r);

}  // namespace tarvok
