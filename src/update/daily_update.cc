#include "update/daily_update.h"

#include <cctz/civil_time.h>

#include <algorithm>

#include "base/log.h"
#include "base/time_util.h"
#include "controlplane/controlplane.h"
#include "tarvok/build_config.h"
#include "update/self_update.h"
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
  s.install = [](const std::string& url, const std::string& sha256) {
    return applySelfUpdate(url, sha256);
  };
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

ZonedTime nextDailyCheck(Clock& clock, const std::string& zoneDirectory) {
  const ZonedTime now = timeInSaoPaulo(clock, zoneDirectory);
  const cctz::civil_day today(now.civil());
  const cctz::civil_second threeAM(today.year(), today.month(), today.day(), 3, 0, 0);
  ZonedTime next{cctz::convert(threeAM, now.zone), now.zone};
  if (next.instant <= now.instant) next.instant = saturatingAdd(next.instant, kDay);
  return next;
}

void dailyUpdateLoop(HttpClient& client, Clock& clock) {
  dailyUpdateLoop(client, clock, systemUpdateSchedule(), std::stop_token());
}

void dailyUpdateLoop(HttpClient& client, Clock& clock, const UpdateSchedule& schedule,
                     const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const ZonedTime next = nextDailyCheck(clock, schedule.zoneDirectory);
    logf("[Update] Proxima checagem diaria de versao: {} (America/Sao_Paulo)", next.text());
    const auto wait = std::max(next.instant - clock.wallNow(), Clock::WallTime::duration::zero());
    if (!clock.sleepUntil(saturatingAdd(clock.now(), wait), stop)) return;

    auto reply = fetchLatestVersion(client);
    if (!reply) {
      logf("[Update] Falha na checagem diaria: {}", reply.error().message);
      continue;
    }
    // The reply's status and a failed decoding are not looked at: whatever
    // was read counts.
    const LatestVersionInfo& latest = reply->info;
    if (!latest.LatestVersion.empty() && isNewerVersion(latest.LatestVersion, build::kVersion)) {
      logf("[Update] Nova versao {} encontrada na checagem diaria. Aplicando...",
           latest.LatestVersion);
      // A successful installation ends the process.
      if (auto installed = schedule.install(latest.DownloadURL, latest.Sha256); !installed) {
        logf("[Update] Erro no auto-update diario: {}", installed.error().message);
      }
      return;
    }
    logf("[Update] Ja estou na versao mais recente ({})", build::kVersion);
  }
}

}  // namespace tarvok
