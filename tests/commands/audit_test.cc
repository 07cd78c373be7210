// The audit line the dispatcher writes after each command.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok {
namespace {

std::vector<std::string> runAndLog(const EngineClient& engine, const CommandRequest& cmd) {
  testing::LogCapture logs;
  (void)executeCommand(engine, cmd);
  return logs.steadyMessages();
}

// Arguments by name, in name order: plain ones by value, a URL without its
// password, anything else (a relayed body above all) only by its length.
TEST(CommandAudit, ArgumentsThatMayCarrySecretsShowOnlyTheirLength) {
  testing::FakeEngine engine;
  engine.reply(200, "log text");
  CommandRequest cmd;
  cmd.CommandID = "c-9";
  cmd.Action = "logs";
  cmd.Target = "web";
  cmd.Args = std::map<std::string, std::string>{
      {"body", R"({"apps":{"tls":{"key":"s3cr3t"}}})"},
      {"download_url", "https://user:pa55@example.com/agent"},
      {"method", "POST"},
      {"path", "/config/apps"},
      {"token", "t0k3n"},
  };
  const std::vector<std::string> lines = runAndLog(engine.client(), cmd);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Agent] Action: logs Target: web");
  EXPECT_EQ(lines[1],
            "[Agent] Command c-9 done: action=logs target=web outcome=ok duration=Nms "
            "body=33 bytes download_url=https://user:xxxxx@example.com/agent method=POST "
            "path=/config/apps token=5 bytes");
}

// Whatever a command carries stays one field of one line: empty values,
// spaces, quotes and line breaks are quoted and escaped. A failure is
// "error" (its message is in the response, not here).
TEST(CommandAudit, ValuesCannotBreakTheLine) {
  testing::FakeEngine engine;
  struct Case {
    std::string id, action, target, path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "reboot", "", "",
       R"([Agent] Command "" done: action=reboot target="" outcome=error duration=Nms)"},
      {"c-1\n2026/01/01 00:00:00 [Agent] forged", "reboot", "a b", "/x\"y\\z",
       R"([Agent] Command "c-1\x0a2026/01/01 00:00:00 [Agent] forged" done: action=reboot )"
       R"(target="a b" outcome=error duration=Nms path="/x\"y\\z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CommandRequest cmd;
    cmd.CommandID = c.id;
    cmd.Action = c.action;
    cmd.Target = c.target;
    if (!c.path.empty()) cmd.Args = std::map<std::string, std::string>{{"path", c.path}};
    const std::vector<std::string> lines = runAndLog(engine.client(), cmd);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.want);
  }
}

// The line logged before a command runs shows its fields as they came, but
// a line break or another control character in them is escaped: a target
// cannot end the line and start one that reads like an audit line.
TEST(CommandAudit, TheActionLineCannotBreakEither) {
  testing::FakeEngine engine;
  engine.reply(200, "log text");
  CommandRequest cmd;
  cmd.CommandID = "c-3";
  cmd.Action = "logs";
  cmd.Target =
      "web\n2026/01/01 00:00:00 [Agent] Command forged-id done: action=logs target=web "
      "outcome=ok duration=1ms\u0085";
  testing::LogCapture logs;
  (void)executeCommand(engine.client(), cmd);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(logs.messages()[0],
            "[Agent] Action: logs Target: web\\n2026/01/01 00:00:00 [Agent] Command forged-id "
            "done: action=logs target=web outcome=ok duration=1ms\\u0085");
}

}  // namespace
}  // namespace tarvok
