/*
 * Converts between the agent's records and the JSON exchanged with the control plane. Outgoing
 * records are written member by member under fixed wire names. Incoming bodies are cut to their
 * first JSON value, whose members are then bound to the fields of a record the caller supplies. A
 * decoded heartbeat can be turned into a command request, whose arguments are looked up by name.
 */
#include "controlplane/records.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tarvok {

// No map, a missing name and an argument sent as empty text all give the same result, so callers
// cannot tell them apart.
std::string CommandRequest::arg(std::string_view name) const {
  if (!Args) return {};
  auto it = Args->find(std::string(name));
  return it == Args->end() ? std::string() : it->second;
}

std::string toJson(const VPSMetadata& m) {
  JsonWriter w;
  w.beginObject()
      .member("agent_id", m.AgentID)
      .member("hostname", m.Hostname)
      .member("public_ip", m.PublicIP)
      .member("os_name", m.OSName)
      .member("cpu_cores", m.CPUCores)
      .member("cpu_model", m.CPUModel)
      .member("total_ram_gb", m.TotalRAMGB)
      .member("total_disk_gb", m.TotalDiskGB)
      .member("status", m.Status)
      .member("region", m.Region)
      .member("city", m.City)
      .member("state", m.State)
      .member("country", m.Country)
      .member("country_code", m.CountryCode)
      .member("latitude", m.Latitude)
      .member("longitude", m.Longitude)
      .member("version", m.Version)
      .member("timezone", m.TimeZone)
      .member("capabilities", m.Capabilities)
      .endObject();
  return std::move(w).str();
}

std::string toJson(const CommandResponse& r) {
  // The output can be a log of megabytes: the text is written once, into
  // room made for it up front.
  constexpr size_t kNamesAndPunctuation = 64;
  JsonWriter w;
  // Fixed text takes 50 bytes when "error" is present and "success" is false; the quotes around
  // three values add 6 if jsonStringLength leaves them out, so 64 is enough. Recount when a member
  // is added or renamed.
  w.reserve(kNamesAndPunctuation + jsonStringLength(r.CommandID) + jsonStringLength(r.Output) +
            jsonStringLength(r.Error));
  w.beginObject()
      .member("command_id", r.CommandID)
      .member("success", r.Success)
      .member("output", r.Output);
  // The text decides, not Success: a failed response with an empty Error is sent without this
  // member.
  if (!r.Error.empty()) w.member("error", r.Error);
  w.endObject();
  return std::move(w).str();
}

std::string toJson(const DetailedMetrics& m) {
  JsonWriter w;
  w.beginObject()
      .member("agent_id", m.AgentID)
      .member("cpu_usage", m.CPUUsage)
      .member("ram_usage", m.RAMUsage)
      .member("ram_total_gb", m.RAMTotalGB)
      .member("ram_free_gb", m.RAMFreeGB)
      .member("ram_used_gb", m.RAMUsedGB)
      .member("swap_total_gb", m.SwapTotalGB)
      .member("swap_free_gb", m.SwapFreeGB)
      .member("disk_usage", m.DiskUsage)
      .member("disk_total_gb", m.DiskTotalGB)
      .member("disk_free_gb", m.DiskFreeGB)
      .member("disk_used_gb", m.DiskUsedGB)
      .member("load_1m", m.Load1m)
      .member("load_5m", m.Load5m)
      .member("load_15m", m.Load15m)
      .member("network_rx", m.NetworkRX)
      .member("network_tx", m.NetworkTX)
      .member("active_tcp_conns", m.ActiveTCPConns)
      .member("running_processes", m.RunningProcesses)
      .member("uptime", m.Uptime)
      .member("kernel_version", m.KernelVersion)
      .member("docker_active", m.DockerActive)
      .member("timestamp", m.Timestamp)
      .endObject();
  return std::move(w).str();
}

std::string toJson(const MonitorAlert& a) {
  // A flat map of texts on the wire: keys in byte order, "recovered" as text.
  std::map<std::string, std::string> body{
      {"container", a.Container},
      {"hostname", a.Hostname},
      {"incident_type", a.IncidentType},
      {"message", a.Message},
      {"recovered", a.Recovered ? "true" : "false"},
      {"timestamp", a.Timestamp},
  };
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : body) w.member(k, v);
  w.endObject();
  return std::move(w).str();
}

// When parsing fails, `out` is left untouched; after that point a false result can come with a
// partly filled record.
bool decodeHeartbeatResponse(std::string_view body, HeartbeatResponse& out) {
  auto json = parseFirstJsonValue(body);
  if (!json) return false;
  // Arguments are gathered in a local map because Args is optional: `hasArgs` decides whether it
  // gets a value at all.
  std::map<std::string, std::string> args;
  bool hasArgs = false;
  bool ok = JsonObjectBinder()
                .text("status", &out.Status)
                .boolean("update_available", &out.UpdateAvailable)
                .text("latest_version", &out.LatestVersion)
                .text("download_url", &out.DownloadURL)
                .text("command_id", &out.CommandID)
                .text("action", &out.Action)
                .text("target", &out.Target)
                .textMap("args", &args, &hasArgs)
                .read(*json);
  // Done whatever `ok` says: if "target" has the wrong type, arguments that were read still reach
  // the caller.
  if (hasArgs) out.Args = std::move(args);
  return ok;
}

bool decodeLatestVersion(std::string_view body, LatestVersionInfo& out) {
  auto json = parseFirstJsonValue(body);
  if (!json) return false;
  return JsonObjectBinder()
      .text("latest_version", &out.LatestVersion)
      .text("download_url", &out.DownloadURL)
      .text("sha256", &out.Sha256)
      .read(*json);
}

// The values follow the declaration order of CommandRequest. The first three are all strings, so
// swapping two would still compile. An empty action is passed on unchecked.
CommandRequest commandFromHeartbeat(const HeartbeatResponse& r) {
  return CommandRequest{r.CommandID, r.Action, r.Target, r.Args};
}

}  // namespace tarvok
