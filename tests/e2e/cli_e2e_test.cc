// The built executable's commands: each answers and exits before any of the
// agent runs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_platform.h"
#include "support/run_binary.h"

namespace tarvok {
namespace {

TEST(AgentCommandLine, CommandsAnswerAndExitWithoutStartingTheAgent) {
  char pattern[] = "/tmp/tarvok-cli-XXXXXX";
  const std::string scratch = ::mkdtemp(pattern);
  const std::string runDir = scratch + "/run";
  // Were the agent to start, it would log its banner and write its state
  // file here, and never exit.
  const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + runDir,
                                        "STATE_DIRECTORY=" + scratch + "/state",
                                        "CONTROL_PLANE_URL=http://127.0.0.1:1"};
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> out;  // pieces of standard output, in order
    std::string err;               // standard error, exactly
  };
  const Case cases[] = {
      {{"--version"}, 0, {"tarvok-agent 1.2.0 (" + testing::machinePlatform() + ")\n"}, ""},
      {{"--help"},
       0,
       {"Usage: tarvok-agent", "check [--json]", "status [--json]", "--version", "--help", "README",
        "/etc/default/tarvok-agent"},
       ""},
      {{"--frobnicate"}, 2, {}, "tarvok-agent: unknown argument '--frobnicate'; see --help\n"},
      {{"status", "now"}, 2, {}, "tarvok-agent: unknown argument 'now'; see --help\n"},
      {{"status"},
       3,
       {},
       "tarvok-agent: no state file at " + runDir +
           "/status.json: the agent is not running, or has not written it yet "
           "(systemctl status tarvok-agent)\n"},
  };
  for (const Case& c : cases) {
    const testing::BinaryRun run = testing::runBinary(TARVOK_AGENT_BINARY, c.args, env);
    const std::string what = c.args.front();
    ASSERT_TRUE(run.exitCode) << what << " did not exit; it said:\n" << run.err;
    EXPECT_EQ(*run.exitCode, c.exitCode) << what;
    EXPECT_EQ(run.err, c.err) << what;
    size_t from = 0;
    for (const std::string& piece : c.out) {
      const size_t found = run.out.find(piece, from);
      EXPECT_NE(found, std::string::npos) << what << ": " << piece << " in\n" << run.out;
      if (found != std::string::npos) from = found + piece.size();
    }
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "") << what;
    }
    EXPECT_FALSE(std::filesystem::exists(runDir)) << what;
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace tarvok
