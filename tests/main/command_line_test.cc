/*
 * Checks what the agent's command line accepts and what its commands print, from argument parsing
 * to the version, status and check texts. The status tests fill a StatusRecorder, write its
 * snapshot into a temporary directory and let statusCommand read it back from there. The current
 * time and the test for a living process are passed in as arguments, so a file's age is exact and
 * no process with the recorded pid has to exist. Exit codes are compared along with the text,
 * since the two must agree.
 */
#include "main/command_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/check.h"
#include "support/machine_platform.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using Kind = CommandLine::Kind;

// Words match exactly, case included, and the first one that does not fit is the one named. A
// refused line also loses what was parsed before it: "status --json extra" gives Invalid with json
// false and argument "extra".
TEST(CommandLine, ArgumentsChooseOneCommand) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    bool json;
    std::string argument;  // the one named as not understood
  };
  const Case cases[] = {
      {{}, Kind::Agent, false, ""},
      {{"--version"}, Kind::Version, false, ""},
      {{"--help"}, Kind::Help, false, ""},
      {{"-h"}, Kind::Help, false, ""},
      {{"status"}, Kind::Status, false, ""},
      {{"status", "--json"}, Kind::Status, true, ""},
      {{"check", "--json"}, Kind::Check, true, ""},
      {{"check"}, Kind::Check, false, ""},
      // Anything else, and anything after a whole command, is refused.
      {{"--json", "status"}, Kind::Invalid, false, "--json"},
      {{"status", "--json", "extra"}, Kind::Invalid, false, "extra"},
      {{"status", "-j"}, Kind::Invalid, false, "-j"},
      {{"--version", "--help"}, Kind::Invalid, false, "--help"},
      {{"Status"}, Kind::Invalid, false, "Status"},
      {{"--versions"}, Kind::Invalid, false, "--versions"},
      {{""}, Kind::Invalid, false, ""},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parseCommandLine(c.args);
    std::string joined;
    // Brackets keep an empty argument visible in a failure message: {""} prints "[]", while no
    // arguments print nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(cl.kind, c.kind) << joined;
    EXPECT_EQ(cl.json, c.json) << joined;
    EXPECT_EQ(cl.argument, c.argument) << joined;
  }
}

// The version and the platform of this build, which must be the one the
// process runs as: the arm64 build under emulation names arm64.
TEST(CommandLine, VersionNamesThePlatformOfTheBuild) {
  EXPECT_EQ(versionText(), "tarvok-agent 1.2.0 (" + testing::machinePlatform() + ")\n");
}

// Fixed instants keep the ages in the expected texts independent of the real clock.
SystemTime at(int64_t unixSeconds) {
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(unixSeconds));
}

// Stands in for the process check that statusCommand takes as its last parameter; the pid is
// ignored, so the recorded 4242 counts as running. The function gone gives the opposite answer.
bool alive(int64_t) {
  return true;
}
bool gone(int64_t) {
  return false;
}

class StatusCommand : public ::testing::Test {
 protected:
  StatusCommand() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. dir_ copies the name before the array goes out of scope.
    char pattern[] = "/tmp/tarvok-status-cmd-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  // Removes the directory together with the status.json a test left in it, so each test starts
  // without a state file.
  ~StatusCommand() override { std::filesystem::remove_all(dir_); }

  // An agent that ran a command and has one container escalated, written
  // at `written`.
  void writeState(SystemTime written) {
    // All times derive from `written`, so a test chooses the age just by what it passes to
    // statusCommand as now.
    StatusRecorder r("1.2.0", 4242, written - 10min, 30s);
    r.heartbeat(PostStatus{.at = written, .outcome = "ok", .httpStatus = 200, .error = ""});
    r.metrics(PostStatus{.at = written,
                         .outcome = "error",
                         .httpStatus = 0,
                         .error = "Post \"http://cp/agent/metrics\": refused"});
    // Control bytes from the control plane must not reach the terminal.
    r.command(CommandStatus{.at = written,
                            .id = "c-7",
                            .action = "restart",
                            .target = "web\x1b[2J",
                            .outcome = "ok",
                            .durationMs = 1500});
    r.monitor(MonitorStatus{.enabled = true,
                            .intervalSeconds = 30,
                            .maxTries = 3,
                            .lastPass = written,
                            .listingFailed = false,
                            .watched = 3,
                            .failing = 1,
                            .escalated = 1,
                            .escalatedNames = {"db"}});
    // ASSERT_TRUE compiles only in a function returning void, so this step cannot move into the
    // constructor, and writeState cannot return a value.
    ASSERT_TRUE(writeStatusFile(dir_, r.snapshot(written)));
  }

  std::string dir_;
};

TEST_F(StatusCommand, ShowsEachTaskAndExitsZeroWhileFresh) {
  const SystemTime written = at(1'700'000'000);
  writeState(written);
  // Now is 20 seconds after the write, which gives the "20s ago" below and stays within the age
  // accepted as fresh.
  const CommandOutput out = statusCommand(false, dir_, written + 20s, alive);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_NE(out.out.find("tarvok-agent 1.2.0 (pid 4242)"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("(20s ago)"), std::string::npos) << out.out;
  // The leading newline pins the task name to the start of a line.
  EXPECT_NE(out.out.find("\nheartbeat    "), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("ok, HTTP 200"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("error: Post \"http://cp/agent/metrics\": refused"), std::string::npos);
  // The escape byte becomes one '?', the printable "[2J" after it stays, and 1500 ms is shown as
  // 1.5s.
  EXPECT_NE(out.out.find("restart web?[2J (id c-7): ok in 1.5s"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.out.find("3 watched, 1 failing, 1 escalated (db)"), std::string::npos) << out.out;
  // writeState records no update, and the line is still printed, with "none".
  EXPECT_NE(out.out.find("update       none"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("STALE"), std::string::npos);

  const CommandOutput json = statusCommand(true, dir_, written + 20s, alive);
  EXPECT_EQ(json.exitCode, 0);
  // The JSON output must still decode as a status although it carries the age, stale and pid
  // fields added at its end.
  auto back = decodeAgentStatus(json.out);
  ASSERT_TRUE(back) << json.out;
  EXPECT_EQ(back->command->target, "web\x1b[2J");  // exact in JSON, escaped there
  EXPECT_NE(json.out.find(R"("age_seconds":20,"stale":false,"pid_alive":true})"), std::string::npos)
      << json.out;
}

TEST_F(StatusCommand, AnOldFileOrAGoneAgentIsFlagged) {
  const SystemTime written = at(1'700'000'000);
  writeState(written);
  // The process is alive here, so age alone makes the status stale: 600 seconds, shown as 10m0s in
  // text and as a plain number in JSON.
  const CommandOutput stale = statusCommand(false, dir_, written + 10min, alive);
  EXPECT_EQ(stale.exitCode, kStatusStale);
  EXPECT_NE(stale.out.find("(10m0s ago)"), std::string::npos) << stale.out;
  EXPECT_NE(stale.out.find("STALE"), std::string::npos) << stale.out;

  const CommandOutput staleJson = statusCommand(true, dir_, written + 10min, alive);
  EXPECT_EQ(staleJson.exitCode, kStatusStale);
  EXPECT_NE(staleJson.out.find(R"("age_seconds":600,"stale":true)"), std::string::npos);

  // The reverse case: a file only 5 seconds old, but its process is gone. The exit code is the
  // same as for an old file; the text tells the two apart.
  const CommandOutput dead = statusCommand(false, dir_, written + 5s, gone);
  EXPECT_EQ(dead.exitCode, kStatusStale);
  EXPECT_NE(dead.out.find("NOT RUNNING"), std::string::npos) << dead.out;
}

TEST_F(StatusCommand, NoFileMeansNotRunningAndABadOneIsNotAStatus) {
  // This loop has to run before the broken file is written below, as it relies on the directory
  // being empty.
  for (bool json : {false, true}) {
    const CommandOutput none = statusCommand(json, dir_, at(1), alive);
    EXPECT_EQ(none.exitCode, kStatusMissing);
    EXPECT_NE(none.err.find("no state file at " + dir_ + "/status.json"), std::string::npos)
        << none.err;
    // Without a file the text form leaves standard output empty, while the JSON form still prints
    // something there. The message goes to err in both.
    EXPECT_EQ(none.out.empty(), !json);
  }
  {
    std::FILE* f = std::fopen((dir_ + "/status.json").c_str(), "w");
    // JSON cut off after its first key: the file exists but does not parse, which has its own exit
    // code, distinct from a missing file.
    std::fputs("{\"version\":", f);
    std::fclose(f);
  }
  const CommandOutput bad = statusCommand(false, dir_, at(1), alive);
  EXPECT_EQ(bad.exitCode, kStatusUnreadable);
  EXPECT_NE(bad.err.find("cannot read the state file"), std::string::npos) << bad.err;
}

// C1 controls (CSI, NEL) and the Unicode line separators are as much a
// terminal's business as C0: each shows as one '?', letters as they are.
TEST_F(StatusCommand, NoControlCharacterReachesTheTerminal) {
  const SystemTime written = at(1'700'000'000);
  StatusRecorder r("1.2.0", 4242, written - 10min, 30s);
  r.metrics(PostStatus{
      .at = written, .outcome = "error", .httpStatus = 0, .error = "recusado\u0085em São Paulo"});
  r.command(CommandStatus{.at = written,
                          .id = "c-8\u2029",
                          .action = "restart",
                          .target = "web\u009b2J\u2028x",
                          .outcome = "ok",
                          .durationMs = 1500});
  ASSERT_TRUE(writeStatusFile(dir_, r.snapshot(written)));
  const CommandOutput out = statusCommand(false, dir_, written + 20s, alive);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_NE(out.out.find("error: recusado?em São Paulo\n"), std::string::npos) << out.out;
  // One '?' stands for a whole character, not for each of its UTF-8 bytes: U+009B and U+2028 take
  // two and three bytes, yet the target reads "web?2J?x".
  EXPECT_NE(out.out.find("restart web?2J?x (id c-8?): ok in 1.5s"), std::string::npos) << out.out;
  for (const char* control : {"\u0085", "\u009b", "\u2028", "\u2029"}) {
    EXPECT_EQ(out.out.find(control), std::string::npos) << out.out;
  }
}

// A check's detail comes from peers (a city's name, an error text): a line
// break or a terminal control in it, C0 or C1, is blanked; the rest stays.
TEST(CheckReport, EachCheckStaysOnePlainLine) {
  const std::vector<CheckLine> lines = {
      {"geo", CheckStatus::Ok, "São Paulo\u009b2J\u2028\u0085fim\n", ""},
      {"engine", CheckStatus::Failed, "socket\r\x1b[2J", "defina DOCKER_HOST"},
  };
  // Here a control becomes a space instead of '?', and neighbours are not merged: U+2028 and
  // U+0085 leave two spaces before "fim", and the final newline leaves one after it. An empty hint
  // drops the dash as well.
  EXPECT_EQ(checkReportText(lines),
            "ok       geo                São Paulo 2J  fim \n"
            "failed   engine             socket  [2J — defina DOCKER_HOST\n"
            "resultado: failed (1 falha(s), 0 aviso(s))\n");
}

}  // namespace
}  // namespace tarvok
