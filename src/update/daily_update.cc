#include "update/daily_update.h"

#include <cctz/civil_time.h>

#include <algorithm>

#include "base/log.h"
#include "base/time_util.h"
#include "controlplane/controlplane.h"
#include "probes/inventory.h"
#include "tarvok/build_config.h"
#include "update/self_update.h"
#include "update/update_state.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

constexpr const char* kZoneName = "America/Sao_Paulo";
// Used when the host's database has no such zone: Brasília time, which has
// had no daylight saving time since 2019.
constexpr std::chrono::seconds kFallbackOffset{-10800};
constexpr std::chrono::hours kDay{24};

}  // namespace

UpdateSchedule systemUpdateSchedule() {
  UpdateSchedule s;
  s.install = [](const std::string& url, const std::string& sha256, const std::string& version) {
    return applySelfUpdate(url, sha256, version);
  };
  s.stateDir = systemUpdatePlaces().stateDir;
  s.offset = dailyCheckOffset(getHostname(), updateSpread());
  return s;
}

cctz::civil_second ZonedTime::civil() const {
  return cctz::convert(instant, zone);
}

std::string ZonedTime::text() const {
  return cctz::format("%Y-%m-%d %H:%M:%S", instant, zone);
}

cctz::time_zone saoPauloZone(const std::string& zoneDirectory) {
  // The library reads a zone once and keeps it (a zone it could not read
  // too), so asking at every use costs a map lookup.
  const std::string name = zoneDirectory.empty() ? kZoneName : zoneDirectory + "/" + kZoneName;
  cctz::time_zone zone;
  if (cctz::load_time_zone(name, &zone)) return zone;
  return cctz::fixed_time_zone(kFallbackOffset);
}

ZonedTime timeInSaoPaulo(Clock& clock, const std::string& zoneDirectory) {
  return ZonedTime{clock.wallNow(), saoPauloZone(zoneDirectory)};
}

ZonedTime nextDailyCheck(Clock& clock, const std::string& zoneDirectory,
                         std::chrono::nanoseconds offset) {
  const ZonedTime now = timeInSaoPaulo(clock, zoneDirectory);
  const cctz::civil_day today(now.civil());
  const auto threeAM = [&](const cctz::civil_day& day) {
    return cctz::convert(cctz::civil_second(day.year(), day.month(), day.day(), 3, 0, 0), now.zone);
  };
  // With an offset, yesterday's check time may still lie ahead (an offset of
  // 23 h seen at 01:00). With none it never does, and this is plain 03:00.
  if (offset > std::chrono::nanoseconds(0)) {
    const auto yesterdays = saturatingAdd(threeAM(today - 1), offset);
    if (yesterdays > now.instant) return ZonedTime{yesterdays, now.zone};
  }
  ZonedTime next{saturatingAdd(threeAM(today), offset), now.zone};
  if (next.instant <= now.instant) next.instant = saturatingAdd(next.instant, kDay);
  return next;
}

void dailyUpdateLoop(HttpClient& client, Clock& clock, StatusRecorder* status) {
  UpdateSchedule schedule = systemUpdateSchedule();
  schedule.status = status;
  dailyUpdateLoop(client, clock, schedule, std::stop_token());
}

void dailyUpdateLoop(HttpClient& client, Clock& clock, const UpdateSchedule& schedule,
                     const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const ZonedTime next = nextDailyCheck(clock, schedule.zoneDirectory, schedule.offset);
    logf("[Update] Proxima checagem diaria de versao: {} (America/Sao_Paulo)", next.text());
    if (schedule.status != nullptr) schedule.status->nextDailyCheck(next.instant);
    const auto report = [&](const char* result, const std::string& version,
                            const std::string& error) {
      if (schedule.status != nullptr) {
        schedule.status->dailyCheck(clock.wallNow(), result, version, error);
      }
    };
    const auto wait = std::max(next.instant - clock.wallNow(), Clock::WallTime::duration::zero());
    if (!clock.sleepUntil(saturatingAdd(clock.now(), wait), stop)) return;

    auto reply = fetchLatestVersion(client);
    if (!reply) {
      logf("[Update] Falha na checagem diaria: {}", reply.error().message);
      report("error", "", reply.error().message);
      continue;
    }
    // The reply's status and a failed decoding are not looked at: whatever
    // was read counts.
    const LatestVersionInfo& latest = reply->info;
    if (!latest.LatestVersion.empty() && isNewerVersion(latest.LatestVersion, build::kVersion)) {
      // A version that did not come up healthy here is not tried again by
      // this schedule; a newer one is, and so is an explicit command.
      const std::optional<std::string> rolledBack =
          schedule.stateDir.empty()
              ? std::nullopt
              : rolledBackVersion(UpdatePlaces{.stateDir = schedule.stateDir, .runDir = ""});
      if (rolledBack && !rolledBack->empty() &&
          canonicalVersion(*rolledBack) == canonicalVersion(latest.LatestVersion)) {
        logf("[Update] Versao {} foi revertida neste host; a checagem diaria nao a instala de novo",
             latest.LatestVersion);
        report("skipped", latest.LatestVersion, "");
        continue;
      }
      logf("[Update] Nova versao {} encontrada na checagem diaria. Aplicando...",
           latest.LatestVersion);
      report("newer", latest.LatestVersion, "");
      // A successful installation ends the process.
      if (auto installed =
              schedule.install(latest.DownloadURL, latest.Sha256, latest.LatestVersion);
          !installed) {
        logf("[Update] Erro no auto-update diario: {}", installed.error().message);
        if (schedule.status != nullptr) {
          schedule.status->update(UpdateStatus{.at = clock.wallNow(),
                                               .source = "daily",
                                               .version = latest.LatestVersion,
                                               .outcome = "error",
                                               .error = installed.error().message});
        }
      }
      return;
    }
    logf("[Update] Ja estou na versao mais recente ({})", build::kVersion);
    report("current", latest.LatestVersion, "");
  }
}

}  // namespace tarvok
