#pragma once
// The daily update check: at 03:00 in America/Sao_Paulo (plus this host's
// fixed offset when checks are spread) the agent asks the control plane for
// the latest version and installs it when it is newer and was not rolled
// back here before.

#include <cctz/time_zone.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/agent_status.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tarvok {

// What the schedule needs from the outside world besides the clock; tests
// replace each part.
struct UpdateSchedule {
  // Where the time-zone database lives; empty: the system's.
  std::string zoneDirectory;
  // Installs the version at the URL, with its optional SHA-256.
  std::function<Status(const std::string& url, const std::string& sha256,
                       const std::string& version)>
      install;
  // Where a rolled-back version is on record; empty: none is looked for.
  std::string stateDir;
  // How long after 03:00 this host checks.
  std::chrono::nanoseconds offset{0};
  // Where each check and its next time are reported; none: nowhere.
  StatusRecorder* status = nullptr;
};

// The system's zone database, the real installer, the state directory and
// this host's offset within AGENT_UPDATE_SPREAD.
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

// The clock's wall time in the zone.
ZonedTime timeInSaoPaulo(Clock& clock, const std::string& zoneDirectory = "");

// The next 03:00:00 in the zone, plus `offset`, strictly after the clock's
// wall time.
ZonedTime nextDailyCheck(Clock& clock, const std::string& zoneDirectory = "",
                         std::chrono::nanoseconds offset = std::chrono::nanoseconds(0));

// The daily task: returns only after a failed installation (a successful one
// ends the process), or when `stop` is requested (tests), which also ends its
// wait for the next check. Each wait is one steady span from the moment it
// starts (not re-aligned if the wall clock is changed).
void dailyUpdateLoop(HttpClient& client, Clock& clock, StatusRecorder* status = nullptr);
void dailyUpdateLoop(HttpClient& client, Clock& clock, const UpdateSchedule& schedule,
                     const std::stop_token& stop);

}  // namespace tarvok
