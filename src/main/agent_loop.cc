#include "main/agent_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/time_util.h"
#include "commands/dispatcher.h"
#include "controlplane/controlplane.h"
#include "main/ticker.h"
#include "probes/capabilities.h"
#include "probes/metrics.h"
#include "tarvok/build_config.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

PostStatus postStatus(const Result<HttpResponse>& reply) {
  PostStatus post;
  post.at = std::chrono::system_clock::now();
  if (!reply) {
    post.outcome = "error";
    post.error = reply.error().message;  // its URL without a password, as logged
  } else {
    post.httpStatus = static_cast<int>(reply->status);
    post.outcome = reply->status >= 200 && reply->status < 300 ? "ok" : "rejected";
  }
  return post;
}

void reportCommand(StatusRecorder& status, const CommandRequest& cmd,
                   const CommandResponse& response, std::chrono::steady_clock::time_point started) {
  CommandStatus c;
  c.at = std::chrono::system_clock::now();
  c.id = cmd.CommandID;
  c.action = cmd.Action;
  c.target = cmd.Target;
  c.outcome = response.Success ? "ok" : "error";
  c.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  // A self-update that worked ended the process; one that comes back failed.
  if (cmd.Action == "update_agent" && !response.Success) {
    status.update(UpdateStatus{.at = c.at,
                               .source = "command",
                               .version = cmd.arg("latest_version"),
                               .outcome = "error",
                               .error = response.Error});
  }
  status.command(std::move(c));
}

// Writes the state file; a failure is logged once, until a write succeeds
// again.
class StatusFileWriter {
 public:
  StatusFileWriter(const AgentLoopOptions& options, Clock& clock)
      : status_(options.status),
        runDir_(options.updatePlaces ? options.updatePlaces->runDir : std::string()),
        clock_(clock) {}

  void write() {
    if (status_ == nullptr || runDir_.empty()) return;
    Status written = writeStatusFile(runDir_, status_->snapshot(clock_.wallNow()));
    if (written) failing_ = false;
    if (!written && !std::exchange(failing_, true)) {
      logf("[Agent] Falha ao gravar estado (tarvok-agent status): {}", written.error().message);
    }
  }

 private:
  StatusRecorder* status_;
  std::string runDir_;
  Clock& clock_;
  bool failing_ = false;
};

}  // namespace

bool runHeartbeatCycle(HttpClient& client, HeartbeatProbes& probes, const EngineClient& engine,
                       const std::string& hostname, const CommandPolicy& policy,
                       StatusRecorder* status, const std::function<void()>& exchanged) {
  VPSMetadata m;
  m.TotalRAMGB = getMemorySpecs(probes.host).totalGB;
  m.TotalDiskGB = getDiskSpecs(probes.host).totalGB;
  m.PublicIP = probes.publicIP.getPublicIP();
  m.OSName = getOSName(probes.host);
  m.CPUCores = getProcessorCount();
  m.CPUModel = getCPUModel(probes.host);
  Location where = probes.geo.locate();
  m.Region = std::move(where.Region);
  m.City = std::move(where.City);
  m.State = std::move(where.State);
  m.Country = std::move(where.Country);
  m.CountryCode = std::move(where.CountryCode);
  m.Latitude = where.Latitude;
  m.Longitude = where.Longitude;
  m.TimeZone = getTimeZone(probes.host);
  m.Capabilities = getCapabilities(probes.host, engine);
  m.AgentID = hostname;
  m.Hostname = hostname;
  m.Status = "ONLINE";
  m.Version = build::kVersion;

  auto reply = postHeartbeat(client, m);
  if (status != nullptr) status->heartbeat(postStatus(reply));
  if (exchanged) exchanged();
  if (!reply) {
    logf("[Heartbeat] Connection error: {}", reply.error().message);
    return false;
  }
  if (reply->status != 200) return false;

  HeartbeatResponse hb;
  if (!decodeHeartbeatResponse(reply->body, hb)) return true;

  if (hb.UpdateAvailable && !hb.LatestVersion.empty() &&
      isNewerVersion(hb.LatestVersion, build::kVersion)) {
    logf("[Update] Nova versao {} anunciada (sera aplicada na checagem diaria)", hb.LatestVersion);
  }

  if (hb.Action.empty()) return true;
  const CommandRequest cmd = commandFromHeartbeat(hb);
  const auto started = std::chrono::steady_clock::now();
  CommandResponse response = executeCommand(engine, cmd, policy);
  if (status != nullptr) reportCommand(*status, cmd, response, started);
  // Nothing more to do with a failed response post: the next heartbeat comes.
  (void)postCommandResponse(client, response);
  return true;
}

void runMetricsCycle(HttpClient& client, const HostFiles& host, const EngineClient& engine,
                     StatusRecorder* status) {
  DetailedMetrics sample = collectDetailedMetrics(host, engine);
  auto reply = postMetrics(client, sample);
  if (status != nullptr) status->metrics(postStatus(reply));
}

void runAgentLoop(const EngineClient& engine, const AgentLoopOptions& options,
                  const std::stop_token& stop) {
  RealClock clock;
  runAgentLoop(clock, engine, options, stop);
}

void runAgentLoop(Clock& clock, const EngineClient& engine, const AgentLoopOptions& options,
                  const std::stop_token& stop) {
  HttpClient client(options.access.clientOptions(std::chrono::seconds(10)));
  // The metrics ticker is created a moment before the heartbeat ticker: at
  // least a nanosecond, also on a clock that has not moved in between.
  const Clock::SteadyTime metricsCreated = clock.now();
  Ticker tickerMetrics(options.period, metricsCreated);
  Ticker tickerHeartbeat(options.period,
                         std::max(clock.now(), metricsCreated + std::chrono::nanoseconds(1)));
  TickerPair tickers(tickerMetrics, tickerHeartbeat, std::random_device{}());
  const std::string hostname = getHostname();
  HeartbeatProbes probes(HostFiles("/"));  // the host's own files, for both cycles

  logf("[Agent] Tarvok Node Agent started. Hostname: {}. Outbound to: {}. Interval: {}", hostname,
       redactURL(controlPlaneURL()), formatDuration(options.period));
  // The token itself is never logged.
  if (const std::string secured = options.access.summary(); !secured.empty()) {
    logf("[Agent] Canal do control plane: {}", secured);
  }

  StatusFileWriter statusFile(options, clock);
  statusFile.write();
  const ServiceNotifier* notifier = options.notifier;
  if (notifier) {
    if (Status told = notifier->notify("READY=1"); !told) logf("[Agent] {}", told.error().message);
  }
  // Pinged at least twice per watchdog period: at each pass and, while
  // idle, every half period.
  const std::optional<std::chrono::microseconds> watchdog =
      notifier ? notifier->watchdogPeriod() : std::nullopt;

  // One heartbeat exchange done, whatever the control plane made of it: the
  // main loop of this build runs here. (A self-update's script waits for
  // this marker; the command of that heartbeat may take minutes.)
  bool markedHealthy = false;
  const std::function<void()> markHealthy = [&] {
    if (markedHealthy || !options.updatePlaces) return;
    writeHealthyMarker(*options.updatePlaces);
    markedHealthy = true;
  };
  while (!stop.stop_requested()) {
    // A failed ping needs no handling: the missing pings are what the
    // manager acts on.
    if (watchdog) (void)notifier->notify("WATCHDOG=1");
    // Ticks that fell due during the last cycle are taken first; otherwise
    // sleep to the earliest due time and take what is due at that moment, so
    // the metrics ticker, created first, leads each period.
    TickerPair::Which which = tickers.takeDue(clock.now());
    if (which == TickerPair::Which::None) {
      auto deadline = tickers.nextDue();
      if (watchdog) deadline = std::min(deadline, clock.now() + *watchdog / 2);
      if (!clock.sleepUntil(deadline, stop)) break;
      which = tickers.takeDue(deadline);
      if (which == TickerPair::Which::None) continue;  // woken to ping
    }
    if (which == TickerPair::Which::First) {
      runMetricsCycle(client, probes.host, engine, options.status);
    }
    if (which == TickerPair::Which::Second) {
      (void)runHeartbeatCycle(client, probes, engine, hostname, options.policy, options.status,
                              markHealthy);
    }
    statusFile.write();
  }
}

}  // namespace tarvok
