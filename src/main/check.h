#pragma once
// `tarvok-agent check`: reads the settings the service reads and tries each
// peer once, read-only, saying for each what works, what does not and what
// to do about it. It posts nothing to anyone.

#include <ostream>
#include <string>
#include <vector>

namespace tarvok {

enum class CheckStatus { Ok, Warning, Failed };

// One verdict: which check, its outcome, what was found and, for a warning
// or a failure, what the operator can do.
struct CheckLine {
  std::string name;
  CheckStatus status = CheckStatus::Ok;
  std::string detail;
  std::string hint;
};

// "ok", "warning" or "failed".
const char* checkStatusWord(CheckStatus status);

// Runs every check in order against this host and the environment.
std::vector<CheckLine> runChecks();

// One line per check, then a summary line.
std::string checkReportText(const std::vector<CheckLine>& lines);
// {"checks":[{"name","status","detail","hint"},...],"overall":"ok|warning|failed"}
std::string checkReportJson(const std::vector<CheckLine>& lines);

// Worst of the lines: failed when any failed, else warning when any warned.
CheckStatus overallStatus(const std::vector<CheckLine>& lines);

// The command: the report on `out`, and the exit status (0 unless a check
// failed).
int runCheck(bool json, std::ostream& out);
int runCheck(bool json);

}  // namespace tarvok
