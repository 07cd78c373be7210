#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarvok {
namespace {

TEST(Log, LinesAreWholeAndStamped) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logf("[Agent] thread {} line {} ação", t, i);
    });
  }
  for (auto& th : threads) th.join();
  setLogSink(nullptr);

  ASSERT_EQ(lines.size(), 200u);
  const std::regex form(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Agent\] thread \d line \d+ ação\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
}

// Text from outside cannot start a line of its own: whatever a call logs,
// it is one line, its control characters escaped and the rest as given.
TEST(Log, OneCallIsOneLineWhateverItCarries) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string forged =
      "web\n2026/01/01 00:00:00 [Agent] Command forged-id done: action=logs target=web "
      "outcome=ok duration=1ms";
  logf("[Agent] Action: {} Target: {}", "logs", forged);
  logf("[Update] Nova versao {} anunciada", "1.3.0\r\u2028\u0085\x1b[2J");
  logLine("[Monitor] ação em café\n");
  setLogSink(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  const std::string want[] = {
      "[Agent] Action: logs Target: web\\n2026/01/01 00:00:00 [Agent] Command forged-id done: "
      "action=logs target=web outcome=ok duration=1ms\n",
      "[Update] Nova versao 1.3.0\\r\\u2028\\u0085\\x1b[2J anunciada\n",
      "[Monitor] ação em café\\n\n",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

}  // namespace
}  // namespace tarvok
