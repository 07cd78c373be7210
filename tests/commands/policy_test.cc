// What an operator allows: the settings as lists, the action allowlist, the
// admin-API path prefixes, and the dispatcher refusing before anything runs.

#include "commands/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok {
namespace {

using testing::EnvGuard;

TEST(CommandPolicy, AllowedActionsFromTheSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // nullopt: unset
    std::vector<std::string> allowed, refused;
  };
  // An unset variable and an empty one are opposites: the first allows every action, the second
  // none. Entries are trimmed and then compared whole, so "log" does not pass for "logs", and "
  // restart\t" is read as "restart".
  const std::vector<Case> cases = {
      {"unset allows all", std::nullopt, {"logs", "update_agent", "anything"}, {}},
      {"listed", "logs,restart", {"logs", "restart"}, {"stop", "update_agent", "log"}},
      {"spaces around entries", " logs , restart\t", {"logs", "restart"}, {"stop"}},
      {"empty allows none", "", {}, {"logs", ""}},
      {"only commas and spaces allow none", " , ,", {}, {"logs"}},
      {"case must match", "LOGS,Restart", {"LOGS"}, {"logs", "restart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (c.setting) {
      env.set("AGENT_ALLOWED_ACTIONS", *c.setting);
    } else {
      // Cleared explicitly, since the test process may have inherited a value.
      env.unset("AGENT_ALLOWED_ACTIONS");
    }
    const CommandPolicy policy = CommandPolicy::fromEnvironment();
    for (const std::string& a : c.allowed) EXPECT_TRUE(policy.allowsAction(a)) << a;
    for (const std::string& a : c.refused) EXPECT_FALSE(policy.allowsAction(a)) << a;
  }
}

TEST(CommandPolicy, AdminPathsStayUnderTheirPrefixes) {
  CommandPolicy policy;
  // Gives two prefixes, one ending in a slash and one not. "/config/apps/http/" therefore does not
  // cover "/config/apps/http" itself, while "/id/web" covers both itself and what lies below it.
  policy.caddyPaths = settingList("/config/apps/http/, /id/web");
  struct Case {
    const char* path;
    bool allowed;
  };
  // The check works on the decoded path without its query. "%2e%2e/%2E%2E" becomes "../..", and a
  // "." or ".." segment is refused wherever it leads, as "/./servers" shows. A broken escape such
  // as "%zz" or "%4" is refused too, even under an allowed prefix.
  const Case cases[] = {
      {"/config/apps/http/servers", true},
      {"/config/apps/http/", true},
      {"/config/apps/http/servers?pretty=1", true},
      {"/id/web", true},
      {"/id/web/handle", true},
      {"/id/web?x=1", true},
      {"/id/website", false},  // not at a segment's edge
      {"/config/apps/http", false},
      {"/load", false},
      {"", false},  // the relay's "/"
      {"/config/apps/http/../../load", false},
      {"/config/apps/http/./servers", false},
      {"/config/apps/http/%2e%2e/%2E%2E/load", false},
      {"/config/apps/http/%2F..%2Fadmin", false},
      {"/%63onfig/apps/http/servers", true},  // decoded, it is under the prefix
      {"/config/apps/http/%zz", false},
      {"/config/apps/http/%4", false},
      // A fragment is never sent: what is checked would not be what goes out.
      {"/config/apps/http/..#", false},
      {"/config/apps/http/servers#x", false},
      {"/config/apps/http/servers?x=#", false},
      {"/config/apps/http/..%23", true},  // a segment named "..#", sent as such
  };
  for (const Case& c : cases) EXPECT_EQ(policy.allowsCaddyPath(c.path), c.allowed) << c.path;

  // A default-constructed policy has no path list at all, which differs from the empty list set on
  // the next line.
  EXPECT_TRUE(CommandPolicy{}.allowsCaddyPath("/load")) << "unset allows every path";
  policy.caddyPaths = settingList("");
  EXPECT_FALSE(policy.allowsCaddyPath("/config/")) << "set but empty allows none";
}

TEST(CommandPolicy, TheDispatcherRefusesBeforeAnythingRunsAndStillLogs) {
  testing::FakeEngine engine;
  // The engine would answer with success, so an engine command that slipped past the policy would
  // show in r.Success as well as in the recorded calls.
  engine.reply(200, "log text");
  CommandPolicy policy;
  // caddy_api_request is listed on purpose: its cases below get past the action check, so the path
  // check is what refuses them.
  policy.allowedActions = settingList("logs,caddy_api_request");
  policy.caddyPaths = settingList("/config/apps/http/");

  struct Case {
    std::string action, target, path, error;
  };
  // "reboot" is not in the allowlist either, yet gets the "não suportada" text, so an unknown
  // action is reported ahead of the policy. The path errors quote the path as it was given, with
  // its ".." segments intact.
  const Case cases[] = {
      {"restart", "web", "", "Ação 'restart' não permitida neste host"},
      {"update_agent", "", "", "Ação 'update_agent' não permitida neste host"},
      {"reboot", "web", "", "Ação 'reboot' não suportada"},  // unknown stays unknown
      {"caddy_api_request", "", "/load", "Caminho '/load' não permitido neste host"},
      {"caddy_api_request", "", "/config/apps/http/../../load",
       "Caminho '/config/apps/http/../../load' não permitido neste host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    testing::LogCapture logs;
    CommandRequest cmd;
    cmd.CommandID = "cmd-7";
    cmd.Action = c.action;
    cmd.Target = c.target;
    // Without a path, Args stays unset, and the log line expected below then has no path field.
    if (!c.path.empty()) cmd.Args = std::map<std::string, std::string>{{"path", c.path}};
    const CommandResponse r = executeCommand(engine.client(), cmd, policy);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.CommandID, "cmd-7");
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Error, c.error);
    // The two log lines treat an empty target differently: the "Action" line leaves it blank, the
    // "done" line writes a pair of quotes. For update_agent that is "Target: " and then target="".
    const std::string target = c.target.empty() ? "\"\"" : c.target;
    const std::string path = c.path.empty() ? "" : " path=" + c.path;
    // The whole list is compared, so a refused command must log exactly these two lines. The
    // duration varies between runs and is matched as "Nms".
    EXPECT_EQ(
        logs.steadyMessages(),
        (std::vector<std::string>{"[Agent] Action: " + c.action + " Target: " + c.target,
                                  "[Agent] Command cmd-7 done: action=" + c.action +
                                      " target=" + target + " outcome=error duration=Nms" + path}));
  }
  // One engine serves all the cases, so a single check after the loop covers every refusal.
  EXPECT_TRUE(engine.calls().empty()) << "nothing reached the engine";

  // An allowed action runs as without a policy.
  CommandRequest logsCmd;
  logsCmd.CommandID = "cmd-8";
  logsCmd.Action = "logs";
  logsCmd.Target = "web";
  EXPECT_TRUE(executeCommand(engine.client(), logsCmd, policy).Success);
  // The count runs from the start of the test, so 1 means that this command made one request and
  // the refused ones none.
  EXPECT_EQ(engine.calls().size(), 1u);
}

}  // namespace
}  // namespace tarvok
