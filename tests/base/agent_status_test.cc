/*
 * Tests the agent's status record along its whole path: events go into a StatusRecorder, a
 * snapshot is encoded as JSON, written to a file in the run directory, and read back by another
 * party. fullStatus supplies a record with each section filled, which the round-trip and file
 * tests share. Times are fixed Unix seconds, so expected values do not depend on the clock. The
 * file tests work in scratch directories of their own and cover replacement during reads, refused
 * content and failed writes; the last tests cover staleness and time parsing.
 */
#include "base/agent_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarvok {
namespace {

using namespace std::chrono_literals;

SystemTime at(int64_t unixSeconds) {
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(unixSeconds));
}

// A scratch directory removed with the object.
struct ScratchDir {
  ScratchDir() {
    char pattern[] = "/tmp/tarvok-status-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything filled, with texts that need escaping.
AgentStatus fullStatus() {
  StatusRecorder r("1.2.0", 4242, at(1'700'000'000), 30s);
  r.heartbeat(PostStatus{.at = at(1'700'000'030),
                         .outcome = "error",
                         .httpStatus = 0,
                         .error = "Post \"https://cp/agent/heartbeat\": refused\n\x01"});
  r.metrics(PostStatus{.at = at(1'700'000'029), .outcome = "ok", .httpStatus = 204, .error = ""});
  r.command(CommandStatus{.at = at(1'700'000'031),
                          .id = "c-1",
                          .action = "logs",
                          .target = "web\"<x>",
                          .outcome = "ok",
                          .durationMs = 12});
  r.monitor(MonitorStatus{.enabled = true,
                          .intervalSeconds = 30,
                          .maxTries = 3,
                          .lastPass = at(1'700'000'020),
                          .listingFailed = true,
                          .watched = 4,
                          .failing = 1,
                          .escalated = 2,
                          .escalatedNames = {"api", "web"}});
  // Set before dailyCheck records a result, so the round trip also shows that recording a result
  // keeps the next time.
  r.nextDailyCheck(at(1'700'050'000));
  r.dailyCheck(at(1'699'990'000), "current", "1.2.0", "");
  r.update(UpdateStatus{.at = at(1'699'000'000),
                        .source = "rollback",
                        .version = "1.3.0",
                        .outcome = "rolled-back",
                        .error = ""});
  return r.snapshot(at(1'700'000'032));
}

TEST(AgentStatus, EveryMemberReadsBackAsWritten) {
  const AgentStatus s = fullStatus();
  auto back = decodeAgentStatus(encodeAgentStatus(s));
  ASSERT_TRUE(back) << back.error().message;
  // Encoding is deterministic, so equal texts mean equal members.
  EXPECT_EQ(encodeAgentStatus(*back), encodeAgentStatus(s));
  // Equal texts would also result if the encoder left a member out both times, so a few members
  // are compared directly.
  EXPECT_EQ(back->heartbeat->error, s.heartbeat->error);
  EXPECT_EQ(back->command->target, "web\"<x>");
  EXPECT_EQ(back->monitor->escalatedNames, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(back->dailyCheck->next, at(1'700'050'000));
  EXPECT_EQ(back->writtenAt, at(1'700'000'032));
  EXPECT_EQ(back->pid, 4242);

  // Nothing recorded: the sections are null and read back empty.
  StatusRecorder fresh("1.2.0", 1, at(1), 30s);
  auto empty = decodeAgentStatus(encodeAgentStatus(fresh.snapshot(at(2))));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->heartbeat || empty->metrics || empty->command || empty->monitor ||
               empty->dailyCheck || empty->update);
}

TEST(AgentStatus, OutsideTextsAreCappedSoTheFileStaysSmall) {
  StatusRecorder r("1.2.0", 1, at(1), 30s);
  // A control plane can send any target and id; an engine any names.
  const std::string huge(1 << 20, 'x');
  r.command(CommandStatus{
      .at = at(2), .id = huge, .action = huge, .target = huge, .outcome = "ok", .durationMs = 1});
  r.heartbeat(PostStatus{.at = at(2), .outcome = "error", .httpStatus = 0, .error = huge});
  MonitorStatus m{.enabled = true,
                  .intervalSeconds = 30,
                  .maxTries = 3,
                  .lastPass = at(2),
                  .listingFailed = false,
                  .watched = 5000,
                  .failing = 0,
                  .escalated = 5000,
                  .escalatedNames = {}};
  m.escalatedNames.assign(5000, std::string(1000, 'n'));
  r.monitor(m);
  // Cut before a character, not inside one: "é" is two bytes.
  std::string accents;
  while (accents.size() < 2 * kStatusTextLimit) accents += "é";
  // The leading "x" makes each "é" start at an odd offset, so a cut at an even limit falls inside
  // one. With a limit of 8, "x" and three "é" take 7 bytes and the fourth is dropped whole, hence
  // the limit minus one expected below.
  r.update(UpdateStatus{.at = at(2),
                        .source = "daily",
                        .version = "1.3.0",
                        .outcome = "error",
                        .error = "x" + accents});

  const std::string text = encodeAgentStatus(r.snapshot(at(3)));
  EXPECT_LT(text.size(), kStatusFileLimit / 2);
  auto back = decodeAgentStatus(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command->target.size(), kStatusTextLimit);
  EXPECT_EQ(back->monitor->escalatedNames.size(), kStatusEscalatedNames);
  // The count stays whole though the list of names is shortened, so a reader can tell that some
  // are left out.
  EXPECT_EQ(back->monitor->escalated, 5000);
  EXPECT_EQ(back->update->error.size(), kStatusTextLimit - 1);
  EXPECT_EQ(back->update->error.find("\xef\xbf\xbd"), std::string::npos);  // no U+FFFD
}

TEST(AgentStatusFile, WrittenWholeWithItsModeAndNoTemporaryLeftBehind) {
  ScratchDir dir;
  const std::string runDir = dir.file("run");  // made by the writer
  const mode_t oldMask = ::umask(077);         // a strict service umask
  // Under umask 077 a file created with 0644 ends up 0600, so the mode expected below needs the
  // writer to set it regardless of the mask. The mask belongs to the whole process and is restored
  // before the first ASSERT, which could leave the test early.
  const Status written = writeStatusFile(runDir, fullStatus());
  ::umask(oldMask);
  ASSERT_TRUE(written) << written.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(statusFilePath(runDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runDir)) ++entries;
  EXPECT_EQ(entries, 1u);
  auto back = readStatusFile(runDir);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->command->id, "c-1");
}

TEST(AgentStatusFile, AReaderNeverSeesAHalfWrittenFile) {
  ScratchDir dir;
  AgentStatus small = fullStatus();
  AgentStatus large = small;
  large.command->target.assign(kStatusTextLimit, 'y');
  // Written once before the thread starts, so that the first read finds a file.
  ASSERT_TRUE(writeStatusFile(dir.path, small));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      (void)writeStatusFile(dir.path, i % 2 ? large : small);
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto got = readStatusFile(dir.path);
    ASSERT_TRUE(got) << got.error().message;
    ++reads;
  }
  writer.join();
  // With no read the loop would have checked nothing, so that must not count as a pass.
  EXPECT_GT(reads, 0);
}

TEST(AgentStatusFile, ReadFailures) {
  ScratchDir dir;
  bool missing = false;
  auto none = readStatusFile(dir.path, &missing);
  EXPECT_FALSE(none);
  EXPECT_TRUE(missing);

  struct Case {
    const char* name;
    std::string content;
  };
  // The last case is well-formed JSON with a valid time, so its size is what gets it refused.
  const Case cases[] = {
      {"not JSON", "{\"version\":"},
      {"not an object", "[1,2]"},
      {"no written_at", R"({"version":"1.2.0"})"},
      {"written_at not a time", R"({"written_at":"yesterday"})"},
      {"past the size limit", R"({"written_at":"2026-01-01T00:00:00Z","x":")" +
                                  std::string(kStatusFileLimit, 'a') + "\"}"},
  };
  for (const Case& c : cases) {
    writeText(statusFilePath(dir.path), c.content);
    // `missing` is still true from the read above when the first case starts, so readStatusFile
    // has to clear it for a file that exists but cannot be used.
    auto got = readStatusFile(dir.path, &missing);
    EXPECT_FALSE(got) << c.name;
    EXPECT_FALSE(missing) << c.name;
  }

  // A link planted in place of the file is not followed.
  ::unlink(statusFilePath(dir.path).c_str());
  // The link's target is a valid status file, so the refusal comes from the link and not from the
  // content.
  ASSERT_TRUE(writeStatusFile(dir.file("elsewhere"), fullStatus()));
  ASSERT_EQ(
      ::symlink(statusFilePath(dir.file("elsewhere")).c_str(), statusFilePath(dir.path).c_str()),
      0);
  EXPECT_FALSE(readStatusFile(dir.path));
}

TEST(AgentStatusFile, AWriteThatCannotHappenFailsWithTheReason) {
  ScratchDir dir;
  writeText(dir.file("plain"), "");
  // A directory cannot be made below a regular file whatever the user's rights, so this fails even
  // when the tests run as root.
  const Status written = writeStatusFile(dir.file("plain") + "/run", fullStatus());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(dir.file("plain")), std::string::npos)
      << written.error().message;
}

TEST(AgentStatus, StaleAfterFivePeriods) {
  struct Case {
    int64_t period;
    std::chrono::seconds age;
    bool stale;
  };
  // The limit itself still counts as fresh: with a 30 s period, 5 x 30 = 150 s is not stale and
  // 151 s is. With 10 s the limit is 50 s, so 51 s is past it.
  const Case cases[] = {
      {30, 0s, false}, {30, 150s, false}, {30, 151s, true},
      {10, 51s, true}, {0, 150s, false},  {0, 151s, true},  // no period: 30 s
  };
  for (const Case& c : cases) {
    AgentStatus s;
    s.periodSeconds = c.period;
    s.writtenAt = at(1'000'000);
    const StatusAge age = statusAge(s, s.writtenAt + c.age);
    EXPECT_EQ(age.stale, c.stale) << c.period << " " << c.age.count();
    EXPECT_EQ(age.seconds, c.age.count());
  }
}

TEST(AgentStatus, RFC3339Times) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // The accepted texts name one instant: 19:13:20 plus 3 h and 03:43:20 minus 5 h 30 min both give
  // 22:13:20 UTC, the latter on the day before. The refused ones have a space for the T, no zone,
  // a zone without its colon, month 13, or no text.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000},      {"2023-11-14T19:13:20-03:00", 1'700'000'000},
      {"2023-11-15T03:43:20+05:30", 1'700'000'000}, {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},        {"2023-11-14T22:13:20+0300", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = parseRFC3339(c.text);
    // Stops on a mismatch, because the comparison below dereferences the expected value whenever
    // the text parsed.
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), *c.unix) << c.text;
    }
  }
  // What the writer produces reads back, in whatever zone the host is.
  const SystemTime now = at(1'700'000'000);
  // at() gives whole seconds, so equality holds even if the text carries no fractions.
  EXPECT_EQ(parseRFC3339(formatRFC3339Local(now)), now);
}

}  // namespace
}  // namespace tarvok
