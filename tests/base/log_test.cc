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

}  // namespace
}  // namespace tarvok
