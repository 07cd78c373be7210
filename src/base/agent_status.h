#pragma once
// What the running agent last did, for `tarvok-agent status`: the main loop,
// the container monitor and the daily update check each report into one
// recorder, and the main loop writes a snapshot of it after every cycle to a
// small JSON file in the runtime directory. The file holds nothing secret:
// no token, and URLs only as the log shows them (passwords hidden).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_util.h"

namespace tarvok {

// One post to the control plane.
struct PostStatus {
  SystemTime at;
  std::string outcome;  // "ok" (2xx), "rejected" (another status), "error" (no reply)
  int httpStatus = 0;   // 0 when no reply came
  std::string error;    // the transport error, for "error"
};

// The last command a heartbeat reply carried.
struct CommandStatus {
  SystemTime at;  // when it ended
  std::string id;
  std::string action;
  std::string target;
  std::string outcome;  // "ok" or "error"
  int64_t durationMs = 0;
};

// The container monitor, as of its last pass.
struct MonitorStatus {
  bool enabled = false;
  int64_t intervalSeconds = 0;
  int64_t maxTries = 0;
  std::optional<SystemTime> lastPass;       // none before the first pass
  bool listingFailed = false;               // the last pass could not list containers
  int64_t watched = 0;                      // seen healthy at least once
  int64_t failing = 0;                      // watched, unhealthy, not escalated yet
  int64_t escalated = 0;                    // escalated and not recovered
  std::vector<std::string> escalatedNames;  // the first few of them
};

// The daily update check.
struct DailyCheckStatus {
  std::optional<SystemTime> next;
  std::optional<SystemTime> last;
  std::string lastResult;   // "current", "newer", "skipped", "error"
  std::string lastVersion;  // the version the control plane announced
  std::string lastError;
};

// The last installation attempted or taken back.
struct UpdateStatus {
  SystemTime at;
  std::string source;  // "daily", "command" or "rollback"
  std::string version;
  std::string outcome;  // "error", or "rolled-back"
  std::string error;
};

struct AgentStatus {
  std::string version;
  int64_t pid = 0;
  SystemTime startedAt;
  SystemTime writtenAt;
  int64_t periodSeconds = 30;
  std::optional<PostStatus> heartbeat;
  std::optional<PostStatus> metrics;
  std::optional<CommandStatus> command;
  std::optional<MonitorStatus> monitor;
  std::optional<DailyCheckStatus> dailyCheck;
  std::optional<UpdateStatus> update;
};

// The largest state file the reader accepts; the writer caps every text that
// comes from outside (command fields, error texts, container names) so that
// a file stays far below it.
inline constexpr size_t kStatusFileLimit = 64 * 1024;
// Each outside text is cut to this many bytes in the file.
inline constexpr size_t kStatusTextLimit = 512;
// At most this many escalated containers are named.
inline constexpr size_t kStatusEscalatedNames = 10;

// Collects the reports of the agent's tasks; every member may be called from
// any thread.
class StatusRecorder {
 public:
  StatusRecorder(std::string version, int64_t pid, SystemTime startedAt,
                 std::chrono::seconds period);

  void heartbeat(PostStatus post);
  void metrics(PostStatus post);
  void command(CommandStatus command);
  void monitor(MonitorStatus monitor);
  void nextDailyCheck(SystemTime next);
  void dailyCheck(SystemTime at, std::string result, std::string version, std::string error);
  void update(UpdateStatus update);

  // A copy of everything recorded so far, stamped `now`.
  AgentStatus snapshot(SystemTime now) const;

 private:
  mutable std::mutex mu_;
  AgentStatus status_;
};

// The file's JSON text. `age`, when given, adds "age_seconds", "stale" and
// "pid_alive" (what the status command prints for --json).
struct StatusAge {
  int64_t seconds = 0;
  bool stale = false;
  bool pidAlive = true;  // the process that wrote it still exists
};
std::string encodeAgentStatus(const AgentStatus& status, const StatusAge* age = nullptr);
// Reads a state file's text; fails on anything that is not such an object.
// Sections that are missing or null stay empty.
Result<AgentStatus> decodeAgentStatus(std::string_view text);

// Where the state file lives in the runtime directory.
std::string statusFilePath(const std::string& runDir);

// Writes the file atomically (a temporary file in the same directory, then a
// rename), mode 0644, creating the directory (0755) when missing.
Status writeStatusFile(const std::string& runDir, const AgentStatus& status);

// The state file as a running agent wrote it: a regular file, opened without
// following a link or waiting. On failure `missing` tells a file that is not
// there from one that cannot be read, is not a regular file or is malformed.
Result<AgentStatus> readStatusFile(const std::string& runDir, bool* missing = nullptr);

// How old the state is at `now`, and whether that is more than
// kStalePeriods periods: the agent that wrote it has stopped or hangs. (The
// longest command, a self-update's download and signature, holds the loop
// for up to 150 s.)
inline constexpr int64_t kStalePeriods = 5;
StatusAge statusAge(const AgentStatus& status, SystemTime now);

// RFC 3339 as formatRFC3339Local writes it (whole seconds, Z or +hh:mm);
// nullopt for anything else.
std::optional<SystemTime> parseRFC3339(std::string_view text);

}  // namespace tarvok
