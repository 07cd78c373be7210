#include "monitor/monitor.h"

#include <malloc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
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

std::optional<std::string> containerProblem(const ListedContainer& c) {
  if (c.State == "running") {
    if (c.Status.find("(unhealthy)") != std::string::npos) return "unhealthy";
    return std::nullopt;
  }
  if (c.State == "restarting") return "restart_loop";
  return "down";  // dead, exited, created, paused, removing, missing...
}

bool statusTellsHealth(const ListedContainer& c) {
  const std::string& s = c.Status;
  return s.find("(healthy)") != std::string::npos || s.find("(unhealthy)") != std::string::npos ||
         s.find("(health: ") != std::string::npos;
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

void addListedContainer(MonitorState& state, MonitorListing& listing, const std::string& name,
                        std::optional<std::string> problem) {
  MonitorState::Entry& entry = *state.containers.try_emplace(name).first;
  listing.containers.emplace_back(&entry, std::move(problem));
}

bool wantsUnhealthyListing(const MonitorListing& listing) {
  return listing.complete && !listing.healthInStatus &&
         std::any_of(listing.containers.begin(), listing.containers.end(),
                     [](const auto& c) { return !c.second; });
}

void markUnhealthy(MonitorListing& listing, const std::vector<std::string>& unhealthy) {
  if (unhealthy.empty()) return;
  const std::unordered_set<std::string_view> names(unhealthy.begin(), unhealthy.end());
  for (auto& [entry, problem] : listing.containers) {
    if (!problem && names.contains(entry->first)) problem = "unhealthy";
  }
}

MonitorAction MonitorAction::logLine(std::string text) {
  MonitorAction a;
  a.text = std::move(text);
  return a;
}

MonitorAction MonitorAction::restart(std::string container) {
  MonitorAction a;
  a.kind = Kind::Restart;
  a.container = std::move(container);
  return a;
}

MonitorAction MonitorAction::alert(std::string container, std::string incidentType,
                                   std::string message, bool recovered) {
  MonitorAction a;
  a.kind = Kind::Alert;
  a.container = std::move(container);
  a.text = std::move(message);
  a.incidentType = std::move(incidentType);
  a.recovered = recovered;
  return a;
}

namespace {

// One listed container's part of a pass: updates its record and appends
// what to do about it.
void decideContainer(const std::string& name, MonitorRecord& record,
                     const std::optional<std::string>& problem, int64_t maxTries,
                     std::vector<MonitorAction>& actions) {
  if (!problem) {
    record.seenHealthy = true;
    record.tries = 0;
    if (std::exchange(record.alerted, false)) {
      actions.push_back(
          MonitorAction::logLine(fmt::format("[Monitor] {} recuperou sozinho", name)));
      actions.push_back(MonitorAction::alert(name, "down", "recuperado automaticamente", true));
    }
    return;
  }

  const int64_t tries = ++record.tries;
  if (!record.seenHealthy) return;  // never seen healthy: counted, never acted on

  actions.push_back(MonitorAction::logLine(
      fmt::format("[Monitor] problema em {}: {} (tentativa {})", name, *problem, tries)));
  if (tries == 1) {
    // Only the first failing pass restarts.
    actions.push_back(MonitorAction::restart(name));
    actions.push_back(
        MonitorAction::logLine(fmt::format("[Monitor] restart disparado em {}", name)));
  }
  if (tries >= maxTries && !record.alerted) {
    record.alerted = true;
    actions.push_back(MonitorAction::alert(
        name, *problem, fmt::format("nao voltou apos {} tentativas", tries), false));
  }
}

}  // namespace

std::vector<MonitorAction> decideMonitorPass(MonitorState& state, MonitorListing& listing,
                                             int64_t maxTries) {
  using Entry = MonitorState::Entry;
  std::vector<MonitorAction> actions;
  if (!listing.complete) {
    // Nothing is forgotten or changed while the engine cannot be reached;
    // records made for this listing go (a kept record was seen healthy or
    // counted a failure, a new one neither).
    std::erase_if(state.containers,
                  [](const Entry& e) { return !e.second.seenHealthy && e.second.tries == 0; });
    listing.containers.clear();
    actions.push_back(
        MonitorAction::logLine("[Monitor] Falha ao listar containers (docker socket acessivel?)"));
    return actions;
  }

  ++state.passes;
  for (auto& [entry, problem] : listing.containers) {
    entry->second.listedIn = state.passes;
    decideContainer(entry->first, entry->second, problem, maxTries, actions);
  }
  listing.containers.clear();

  // Sweep: a container missing from a complete listing is gone, watched or
  // not; never-healthy ones go too, or short-lived ones would pile up for the
  // life of the process.
  std::erase_if(state.containers,
                [&](const Entry& e) { return e.second.listedIn != state.passes; });
  return actions;
}

void sendMonitorAlert(const std::string& container, const std::string& incidentType,
                      const std::string& message, bool recovered,
                      const ControlPlaneAccess& access) {
  MonitorAlert alert;
  alert.Container = container;
  alert.Hostname = getHostname();
  alert.IncidentType = incidentType;
  alert.Message = message;
  alert.Recovered = recovered;
  alert.Timestamp = formatRFC3339Local(std::chrono::system_clock::now());
  if (Status sent = postMonitorAlert(alert, access); !sent) {
    logf("[Monitor] Falha ao escalar {}: {}", container, sent.error().message);
    return;
  }
  logf("[Monitor] Escalada enviada para {}: {}", container, message);
}

void runMonitorActions(const EngineClient& engine, const std::vector<MonitorAction>& actions,
                       const ControlPlaneAccess& access) {
  for (const MonitorAction& a : actions) {
    switch (a.kind) {
      case MonitorAction::Kind::Log:
        logLine(a.text);
        break;
      case MonitorAction::Kind::Restart:
        (void)engine.body("POST",
                          "/containers/" + escapeContainerRef(a.container) + "/restart?t=10");
        break;
      case MonitorAction::Kind::Alert:
        sendMonitorAlert(a.container, a.incidentType, a.text, a.recovered, access);
        break;
    }
  }
}

namespace {

// Adds to `listing` what the engine's listing of unhealthy containers tells.
// An engine that refuses it leaves the health checks to "Status", said once;
// when the request fails the pass's listing fails too, so that a failing
// container never passes for healthy (and has its count reset) by accident.
void addUnhealthyListing(const EngineClient& engine, MonitorState& state, MonitorListing& listing) {
  std::vector<std::string> unhealthy;
  const ListingOutcome outcome = forEachUnhealthyContainer(engine, [&](ListedContainer&& c) {
    if (std::optional<std::string> name = containerName(c)) unhealthy.push_back(std::move(*name));
  });
  switch (outcome) {
    case ListingOutcome::Complete:
      state.unhealthyListingRefused = false;
      markUnhealthy(listing, unhealthy);
      return;
    case ListingOutcome::Refused:
      if (!std::exchange(state.unhealthyListingRefused, true)) {
        logLine(
            "[Monitor] O engine recusou a listagem de containers unhealthy (filtro health); a "
            "saude vem so do Status da listagem");
      }
      return;
    case ListingOutcome::Failed:
      listing.complete = false;
      return;
  }
}

}  // namespace

MonitorListing readMonitorListing(const EngineClient& engine, MonitorState& state) {
  MonitorListing listing;
  listing.complete = engine.forEachContainer([&](ListedContainer&& c) {
    listing.healthInStatus = listing.healthInStatus || statusTellsHealth(c);
    const std::optional<std::string> name = containerName(c);
    // A name that is not text would be printed into a request path as
    // "null" or "7" and address some other container, or none.
    if (!name) return;
    addListedContainer(state, listing, *name, containerProblem(c));
  });
  if (wantsUnhealthyListing(listing)) addUnhealthyListing(engine, state, listing);
  return listing;
}

void runMonitorPass(const EngineClient& engine, MonitorState& state, int64_t maxTries,
                    const ControlPlaneAccess& access) {
  MonitorListing listing = readMonitorListing(engine, state);
  runMonitorActions(engine, decideMonitorPass(state, listing, maxTries), access);
}

MonitorStatus monitorStatus(const MonitorState& state) {
  MonitorStatus s;
  s.enabled = true;
  for (const auto& [name, record] : state.containers) {
    if (!record.seenHealthy) continue;
    ++s.watched;
    if (record.alerted) {
      ++s.escalated;
      s.escalatedNames.push_back(name);
    } else if (record.tries > 0) {
      ++s.failing;
    }
  }
  // The same few names from one pass to the next, whatever the map's order.
  std::sort(s.escalatedNames.begin(), s.escalatedNames.end());
  if (s.escalatedNames.size() > kStatusEscalatedNames) {
    s.escalatedNames.resize(kStatusEscalatedNames);
  }
  return s;
}

void runContainerMonitor(const EngineClient& engine, const MonitorSettings& settings, Clock& clock,
                         const std::stop_token& stop) {
  logf("[Monitor] Container monitor ativo (intervalo {}, max {} tentativas)",
       formatDuration(settings.interval), settings.maxTries);
  MonitorState state;
  const auto report = [&](std::optional<SystemTime> pass, bool listingFailed) {
    if (settings.status == nullptr) return;
    MonitorStatus s = monitorStatus(state);
    s.intervalSeconds = settings.interval.count();
    s.maxTries = settings.maxTries;
    s.lastPass = pass;
    s.listingFailed = listingFailed;
    settings.status->monitor(std::move(s));
  };
  report(std::nullopt, false);
  for (;;) {
    // Deadlines saturate: the largest interval waits instead of wrapping
    // around into the past.
    if (!clock.sleepUntil(saturatingAdd(clock.now(), settings.interval), stop)) return;
    const uint64_t listed = state.passes;
    runMonitorPass(engine, state, settings.maxTries, settings.controlPlane);
    report(clock.wallNow(), state.passes == listed);
    // What a pass over a large listing freed stays with this thread's arena
    // otherwise, held for a reuse that comes only at the next interval.
    ::malloc_trim(0);
  }
}

void containerMonitorLoop(const ControlPlaneAccess& access, const EngineClient& engine,
                          Clock& clock, StatusRecorder* status) {
  MonitorSettings settings = readMonitorSettings();
  if (!settings.enabled) return;
  settings.controlPlane = access;
  settings.status = status;
  runContainerMonitor(engine, settings, clock, std::stop_token{});
}

}  // namespace tarvok
