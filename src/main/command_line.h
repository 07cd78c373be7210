#pragma once
// The operator's side of the executable: without arguments it is the agent;
// with one of a few commands it answers and exits before any of the agent
// starts.

#include <string>
#include <vector>

#include "base/agent_status.h"

namespace tarvok {

struct CommandLine {
  enum class Kind { Agent, Version, Help, Check, Status, Invalid };
  Kind kind = Kind::Agent;
  bool json = false;     // check and status: --json
  std::string argument;  // Invalid: the argument not understood
};

// The arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "tarvok-agent <version> (<platform>)", the platform being the build's own
// (linux/amd64, linux/arm64).
std::string versionText();
// The commands and where the settings are described.
std::string helpText();

// What a command prints and the status it exits with.
struct CommandOutput {
  int exitCode = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Exit statuses of `status`.
inline constexpr int kStatusStale = 1;    // the file is old or its agent is gone
inline constexpr int kStatusMissing = 3;  // no file: the agent is not running
inline constexpr int kStatusUnreadable = 4;

// `status [--json]`: the state file in `runDir` as of `now`. `pidAlive`
// tells whether a process id still exists.
CommandOutput statusCommand(bool json, const std::string& runDir, SystemTime now,
                            bool (*pidAlive)(int64_t pid));

// Runs the command named in `argv` (argc > 1) and returns its exit status.
int runCommandLine(int argc, char** argv);

}  // namespace tarvok
