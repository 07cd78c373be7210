#include "main/agent_loop.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "controlplane/controlplane.h"
#include "main/ticker.h"
#include "probes/capabilities.h"
#include "probes/geo.h"
#include "probes/inventory.h"
#include "probes/metrics.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

// Sleeps until `deadline` or until a stop is requested.
void sleepUntil(SteadyClock::time_point deadline, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
}

}  // namespace

void runHeartbeatCycle(HttpClient& client, const EngineClient& engine,
                       const std::string& hostname) {
  // The probes run in this order on purpose: the region lookup fills the
  // location read right after it.
  VPSMetadata m;
  m.TotalRAMGB = getMemorySpecs().totalGB;
  m.TotalDiskGB = getDiskSpecs().totalGB;
  m.PublicIP = getPublicIP();
  m.OSName = getOSName();
  m.CPUCores = getProcessorCount();
  m.CPUModel = getCPUModel();
  m.Region = getRegion();
  m.City = getCity();
  m.State = getState();
  m.Country = getCountryName();
  m.CountryCode = getCountryCode();
  m.Latitude = getLatitude();
  m.Longitude = getLongitude();
  m.TimeZone = getTimeZone();
  m.Capabilities = getCapabilities(engine);
  m.AgentID = hostname;
  m.Hostname = hostname;
  m.Status = "ONLINE";
  m.Version = Version;

  auto reply = postHeartbeat(client, m);
  if (!reply) {
    logf("[Heartbeat] Connection error: {}", reply.error().message);
    return;
  }
  if (reply->status != 200) return;

  HeartbeatResponse hb;
  if (!decodeHeartbeatResponse(reply->body, hb)) return;

  if (hb.UpdateAvailable && !hb.LatestVersion.empty() &&
      compareVersions(hb.LatestVersion, Version)) {
    logf("[Update] Nova versao {} anunciada (sera aplicada na checagem diaria)", hb.LatestVersion);
  }

  if (hb.Action.empty()) return;
  CommandResponse response = executeCommand(engine, commandFromHeartbeat(hb));
  // Nothing more to do with a failed response post: the next heartbeat comes.
  (void)postCommandResponse(client, response);
}

void runMetricsCycle(HttpClient& client, const EngineClient& engine) {
  DetailedMetrics sample = collectDetailedMetrics(engine);
  (void)postMetrics(client, sample);
}

void runAgentLoop(const EngineClient& engine, const AgentLoopOptions& options,
                  const std::stop_token& stop) {
  HttpClient client(std::chrono::seconds(10));
  // The metrics ticker is created a moment before the heartbeat ticker.
  Ticker tickerMetrics(options.period, SteadyClock::now());
  Ticker tickerHeartbeat(options.period, SteadyClock::now());
  TickerPair tickers(tickerMetrics, tickerHeartbeat, std::random_device{}());
  const std::string hostname = getHostname();

  logf("[Agent] Tarvok Node Agent started. Hostname: {}. Outbound to: {}. Interval: 30s", hostname,
       redactURL(ControlPlaneURL()));

  while (!stop.stop_requested()) {
    // Ticks that fell due during the last cycle are taken first; otherwise
    // sleep to the earliest due time and take what is due at that moment, so
    // the metrics ticker, created first, leads each period.
    TickerPair::Which which = tickers.takeDue(SteadyClock::now());
    if (which == TickerPair::Which::None) {
      auto deadline = tickers.nextDue();
      sleepUntil(deadline, stop);
      if (stop.stop_requested()) break;
      which = tickers.takeDue(deadline);
    }
    if (which == TickerPair::Which::First) runMetricsCycle(client, engine);
    if (which == TickerPair::Which::Second) runHeartbeatCycle(client, engine, hostname);
  }
}

}  // namespace tarvok
