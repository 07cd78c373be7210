// The built executable's commands: each answers and exits before any of the
// agent runs.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// Only a regular file is read as the state file: a FIFO put in its place
// (which would hold the reader until someone writes), a directory or a link
// is refused at once as unreadable.
TEST(AgentCommandLine, StatusReadsOnlyARegularFile) {
  char pattern[] = "/tmp/tarvok-cli-XXXXXX";
  const std::string scratch = ::mkdtemp(pattern);
  const std::string runDir = scratch + "/run";
  const std::string path = runDir + "/status.json";
  const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + runDir};
  ASSERT_EQ(::mkdir(runDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch + "/elsewhere").c_str(), 0755), 0);
  {
    std::FILE* f = std::fopen((scratch + "/elsewhere/status.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"written_at":"2026-01-01T00:00:00Z"})", f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::function<int()> plant;
    std::string cause;
  };
  const Case cases[] = {
      {"FIFO", [&] { return ::mkfifo(path.c_str(), 0644); }, "not a regular file"},
      {"directory", [&] { return ::mkdir(path.c_str(), 0755); }, "not a regular file"},
      {"link",
       [&] { return ::symlink((scratch + "/elsewhere/status.json").c_str(), path.c_str()); },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.plant(), 0) << c.what;
    for (bool json : {false, true}) {
      const testing::BinaryRun run = testing::runBinary(
          TARVOK_AGENT_BINARY,
          json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"},
          env);
      ASSERT_TRUE(run.exitCode) << c.what << " held the status command";
      EXPECT_EQ(*run.exitCode, 4) << c.what;
      EXPECT_EQ(run.err,
                "tarvok-agent: cannot read the state file: " + path + ": " + c.cause + "\n")
          << c.what;
    }
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace tarvok
