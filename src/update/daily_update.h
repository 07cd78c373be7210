#pragma once
// The daily update check: at 03:00 in America/Sao_Paulo the agent asks the
// control plane for the latest version and installs it when it is newer.

#include <cctz/time_zone.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/http_client.h"
#include "base/result.h"

namespace tarvok {

// What the schedule needs from the outside world; tests replace each part.
struct UpdateSchedule {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // One wait of the given length (not re-aligned if the clock is changed).
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where the time-zone database lives; empty: the system's.
  std::string zoneDirectory;
  // Installs the version at the URL, with its optional SHA-256.
  std::function<Status(const std::string& url, const std::string& sha256)> install;
};

// The real clock, sleep and installer.
UpdateSchedule systemUpdateSchedule();

// An instant together with the zone it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  cctz::time_zone zone;

  cctz::civil_second civil() const;
  // YYYY-MM-DD hh:mm:ss in the zone.
  std::string text() const;
};

// America/Sao_Paulo from the time-zone database, or a fixed zone three hours
// behind UTC when the database lacks it.
cctz::time_zone saoPauloZone(const std::string& zoneDirectory = "");

ZonedTime timeInSaoPaulo(const UpdateSchedule& schedule = systemUpdateSchedule());

// The next 03:00:00 in the zone strictly after now.
ZonedTime nextDailyCheck(const UpdateSchedule& schedule = systemUpdateSchedule());

// The daily task: returns only after a failed installation (a successful one
// ends the process), or when `stop` is requested (tests).
void dailyUpdateLoop(HttpClient& client);
void dailyUpdateLoop(HttpClient& client, const UpdateSchedule& schedule, std::stop_token stop);

}  // namespace tarvok
