#include "monitor/monitor.h"

#include <malloc.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time_util.h"
#include "controlplane/controlplane.h"
#include "engine/engine.h"
#include "probes/inventory.h"

namespace tarvok {
namespace {

// A positive decimal integer from the environment, else nullopt.
std::optional<int64_t> positiveSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  auto n = parseInt64(v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

MonitorSettings readMonitorSettings() {
  MonitorSettings s;
  const char* on = std::getenv("AGENT_MONITOR");
  s.enabled = on != nullptr && std::string_view(on) == "1";
  // The interval is kept in nanoseconds downstream; a count of seconds that
  // would overflow that is treated like any other unusable value.
  constexpr int64_t kMaxIntervalSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (auto n = positiveSetting("MONITOR_INTERVAL"); n && *n <= kMaxIntervalSeconds) {
    s.interval = std::chrono::seconds(*n);
  }
  if (auto n = positiveSetting("AGENT_MONITOR_MAX_TRIES")) s.maxTries = *n;
  return s;
}

MonitorState& processMonitorState() {
  static MonitorState* state = new MonitorState();
  return *state;
}

std::string containerIsHealthy(const ListedContainer& c) {
  if (c.State == "running") {
    return c.Status.find("(unhealthy)") != std::string::npos ? "unhealthy" : "";
  }
  if (c.State == "restarting") return "restart_loop";
  return "down";  // dead, exited, created, paused, removing, missing...
}

std::optional<std::string> containerName(const ListedContainer& c) {
  if (c.HasNames) {
    if (!c.FirstName) return std::nullopt;
    std::string name = *c.FirstName;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
  }
  return c.Id.substr(0, 12);
}

void sendMonitorAlert(const std::string& container, const std::string& incidentType,
                      const std::string& message, bool recovered) {
  MonitorAlert alert;
  alert.Container = container;
  alert.Hostname = getHostname();
  alert.IncidentType = incidentType;
  alert.Message = message;
  alert.Recovered = recovered;
  alert.Timestamp = formatRFC3339Local(std::chrono::system_clock::now());
  if (Status sent = postMonitorAlert(alert); !sent) {
    logf("[Monitor] Falha ao escalar {}: {}", container, sent.error().message);
    return;
  }
  logf("[Monitor] Escalada enviada para {}: {}", container, message);
}

void runMonitorPass(const EngineClient& engine, MonitorState& state, int64_t maxTries) {
  using Entry = std::pair<const std::string, MonitorRecord>;
  // Each listed container in listing order: its record and what ails it.
  // Records are only created while the listing is read; what they hold
  // changes once it is known to be complete.
  std::vector<std::pair<Entry*, std::string>> listed;
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(state.monitorMu);
    complete = engine.forEachContainer([&](ListedContainer&& c) {
      const std::optional<std::string> name = containerName(c);
      // A name that is not text would be printed into a request path as
      // "null" or "7" and address some other container, or none.
      if (!name) return;
      Entry& entry = *state.containers.try_emplace(*name).first;
      listed.emplace_back(&entry, containerIsHealthy(c));
    });
    if (!complete) {
      // Nothing is forgotten or changed while the engine cannot be reached;
      // records made for this listing go (a kept record was seen healthy or
      // counted a failure, a new one neither).
      std::erase_if(state.containers,
                    [](const Entry& e) { return !e.second.seenHealthy && e.second.tries == 0; });
    } else {
      ++state.passes;
      for (auto& [entry, reason] : listed) entry->second.listedIn = state.passes;
    }
  }
  if (!complete) {
    logLine("[Monitor] Falha ao listar containers (docker socket acessivel?)");
    return;
  }

  for (const auto& [entry, reason] : listed) {
    const std::string& name = entry->first;
    MonitorRecord& record = entry->second;

    if (reason.empty()) {
      bool wasAlerted = false;
      {
        std::lock_guard<std::mutex> lock(state.monitorMu);
        record.seenHealthy = true;
        record.tries = 0;
        wasAlerted = std::exchange(record.alerted, false);
      }
      if (wasAlerted) {
        logf("[Monitor] {} recuperou sozinho", name);
        sendMonitorAlert(name, "down", "recuperado automaticamente", true);
      }
      continue;
    }

    int64_t tries = 0;
    {
      std::lock_guard<std::mutex> lock(state.monitorMu);
      tries = ++record.tries;
    }
    if (!record.seenHealthy) continue;  // never seen healthy: counted, never acted on

    logf("[Monitor] problema em {}: {} (tentativa {})", name, reason, tries);
    if (tries == 1) {
      // Only the first failing pass restarts; the outcome is not looked at.
      (void)engine.body("POST", "/containers/" + escapeContainerRef(name) + "/restart?t=10");
      logf("[Monitor] restart disparado em {}", name);
    }
    if (tries >= maxTries && !record.alerted) {
      {
        std::lock_guard<std::mutex> lock(state.monitorMu);
        record.alerted = true;
      }
      sendMonitorAlert(name, reason, fmt::format("nao voltou apos {} tentativas", tries), false);
    }
  }
  listed.clear();

  // Sweep: a container missing from a complete listing is gone, watched or
  // not; never-healthy ones go too, or short-lived ones would pile up for the
  // life of the process.
  std::lock_guard<std::mutex> lock(state.monitorMu);
  std::erase_if(state.containers,
                [&](const Entry& e) { return e.second.listedIn != state.passes; });
}

void runContainerMonitor(const EngineClient& engine, const MonitorSettings& settings,
                         MonitorState& state, const std::stop_token& stop) {
  logf("[Monitor] Container monitor ativo (intervalo {}, max {} tentativas)",
       formatDuration(settings.interval), settings.maxTries);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // A deadline, not a relative wait: the library adds a relative wait to
      // the clock unchecked, and the largest interval would wrap it around.
      const auto deadline = saturatingAdd(std::chrono::steady_clock::now(), settings.interval);
      if (cv.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    runMonitorPass(engine, state, settings.maxTries);
    // What a pass over a large listing freed stays with this thread's arena
    // otherwise, held for a reuse that comes only at the next interval.
    ::malloc_trim(0);
  }
}

void containerMonitorLoop(HttpClient& /*client*/, const EngineClient& engine) {
  const MonitorSettings settings = readMonitorSettings();
  if (!settings.enabled) return;
  runContainerMonitor(engine, settings, processMonitorState(), std::stop_token{});
}

}  // namespace tarvok
