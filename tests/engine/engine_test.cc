// The engine client and the container actions against the private test
// engines (DOCKER_HOST is set by the test fixtures): the actions and the
// count on each engine, the rest on the first one.

#include <gtest/gtest.h>

#include <string>

#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "probes/metrics.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/test_engine.h"

namespace tarvok {
namespace {

using testing::ContainerSetup;
using testing::containerStartedAt;
using testing::containerStatus;
using testing::EachEngine;
using testing::EnvGuard;
using testing::ScopedContainer;
using testing::waitFor;

// Sends the action with no arguments (std::nullopt). The id should come back as the response's
// CommandID, so a test that cares about it passes its own.
CommandResponse run(const std::string& action, const std::string& target,
                    const std::string& id = "cmd-1") {
  return testing::runCommand(action, target, std::nullopt, id);
}

// One frame of the engine's multiplexed log stream.
std::string frame(char stream, const std::string& text) {
  // The braces list the eight header bytes one by one, so the zeros are kept as bytes. Only the
  // last, lowest byte of the length is filled, which limits text to 255 bytes: "hello\n" on stream
  // 1 gives 1, six zeros, 6.
  std::string f{stream, 0, 0, 0, 0, 0, 0, static_cast<char>(text.size())};
  return f + text;
}

// The actions and the count, the same on each engine.
class EngineActionsEach : public EachEngine {};

TEST_P(EngineActionsEach, LogsComeBackByteForByteWithTheStreamFraming) {
  ContainerSetup setup;
  setup.name = "tarvok-logs";
  // The pause keeps the two streams in a known order in the log. The setup's own script follows
  // the echoes and must print nothing, since the whole output is compared.
  setup.script = "echo hello; sleep 1; echo oops >&2; " + setup.script;
  ScopedContainer c(setup);
  const std::string expected = frame(1, "hello\n") + frame(2, "oops\n");
  CommandResponse r;
  // The container may not have written both lines at the first try, so the logs are asked for
  // until they match. r is captured by reference and holds the last response for the checks below.
  ASSERT_TRUE(waitFor([&] {
    r = run("logs", c.name());
    return r.Output == expected;
  })) << r.Output;
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.CommandID, "cmd-1");
  EXPECT_EQ(r.Error, "");
}

TEST_P(EngineActionsEach, LogsOfAContainerWithATerminalComeBackAsWritten) {
  // One stream, no frame headers, the terminal's line ends; a log shorter
  // than a frame header is no different.
  struct Case {
    std::string script, expected;
  } cases[] = {
      {"echo hello; echo oops >&2; ", "hello\r\noops\r\n"},
      {"echo ok; ", "ok\r\n"},
      {"echo 12345; ", "12345\r\n"},  // seven bytes
  };
  // The rounds share one container name, so c has to leave scope before the next is created.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.script);
    ContainerSetup setup;
    setup.name = "tarvok-logs-tty";
    setup.tty = true;
    setup.script = t.script + setup.script;
    ScopedContainer c(setup);
    CommandResponse r;
    ASSERT_TRUE(waitFor([&] {
      r = run("logs", c.name());
      return r.Output == t.expected;
    })) << r.Output;
    EXPECT_TRUE(r.Success);
  }
}

TEST_P(EngineActionsEach, StartStopRestartChangeTheContainer) {
  ContainerSetup setup;
  setup.name = "tarvok-actions";
  setup.start = false;
  ScopedContainer c(setup);
  EXPECT_EQ(containerStatus(c.name()), "created");

  // Capturing starts right before the action, so the first message is the one the action itself
  // logs.
  testing::LogCapture logs;
  CommandResponse r = run("start", c.name());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");  // 204 No Content
  EXPECT_EQ(containerStatus(c.name()), "running");
  EXPECT_EQ(logs.messages().front(), "[Agent] Action: start Target: tarvok-actions");

  // The status is "running" both before and after a restart; only a changed start time proves that
  // it happened.
  const std::string firstStart = containerStartedAt(c.name());
  r = run("restart", c.name());
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(containerStatus(c.name()), "running");
  EXPECT_NE(containerStartedAt(c.name()), firstStart);

  r = run("stop", c.name());
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(containerStatus(c.name()), "exited");

  // Already stopped: the engine answers 304 with no body, still a success.
  r = run("stop", c.name());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Error, "");
}

TEST_P(EngineActionsEach, RunningContainersAreCounted) {
  // The counts below are absolute, so a container left running by another test would break them.
  EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), 0);
  ContainerSetup setup;
  setup.name = "tarvok-count-1";
  ScopedContainer one(setup);
  setup.name = "tarvok-count-2";
  ScopedContainer two(setup);
  setup.name = "tarvok-count-idle";
  // Created but not started: it is missing from the count of 2 running and present in the listing
  // of 3.
  setup.start = false;
  ScopedContainer idle(setup);
  EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), 2);
  EXPECT_EQ(collectDetailedMetrics(HostFiles(), EngineClient::fromEnvironment()).DockerActive, 2);
  auto all = EngineClient::fromEnvironment().listContainers();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
}

TARVOK_ON_EACH_ENGINE(EngineActionsEach);

TEST(EngineActions, AnUnknownOrOddTargetIsOneLiteralNameAndTheEngineErrorIsOutput) {
  // Unescaped, "/" would split the path, "?" would begin a query, "#" a fragment and "%" an
  // escape.
  for (const std::string target : {"no-such-box", "a/b?c", "x#y%z"}) {
    const CommandResponse r = run("start", target);
    // A refusal by the engine is still an answer: the command succeeds and the refusal becomes its
    // Output. Error stays for failures to reach the engine.
    EXPECT_TRUE(r.Success) << target;
    EXPECT_EQ(r.Error, "");
    // The engine names exactly the container it was asked for.
    EXPECT_NE(r.Output.find("No such container: " + target), std::string::npos)
        << target << ": " << r.Output;
  }
}

TEST(EngineActions, ATargetWithDotSegmentsReachesNoOtherEndpoint) {
  // The engine cleans "/containers/../images/x/json" and redirects there; the
  // redirect is not followed.
  for (const std::string target : {"..", "../images/tarvok-test:latest", "../../_ping"}) {
    // Taken as a path, the second target would resolve to /images/tarvok-test:latest/json, whose
    // reply lists RepoTags.
    auto body = EngineClient::fromEnvironment().body(
        "GET", "/containers/" + escapeContainerRef(target) + "/json");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->find("RepoTags"), std::string::npos) << *body;
    EXPECT_EQ(body->find("OK"), std::string::npos) << *body;
    const CommandResponse r = run("logs", target);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output.find("RepoTags"), std::string::npos) << r.Output;
  }
}

TEST(EngineActions, NoEngineGivesTheTransportErrorAndNoOutput) {
  EnvGuard env;
  // Set before the command runs, because the engine's address is taken from the environment.
  env.set("DOCKER_HOST", "unix:///tmp/tarvok-no-engine-here.sock");
  const CommandResponse r = run("logs", "web");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Output, "");
  // rfind from position 0 matches only at the start, so this checks a prefix and leaves the
  // system's own wording of the reason open.
  EXPECT_EQ(
      r.Error.rfind(
          "Get \"http://localhost/containers/web/logs?stdout=true&stderr=true&tail=100\": ", 0),
      0u)
      << r.Error;
  // A failed listing has no value, while the count turns the same failure into 0, the number an
  // idle engine gives too.
  EXPECT_FALSE(EngineClient::fromEnvironment().listContainers().has_value());
  EXPECT_EQ(getDockerActiveContainersCount(EngineClient::fromEnvironment()), 0);
}

TEST(Dispatcher, ActionsMatchExactlyAndTheCommandIsAlwaysLogged) {
  testing::LogCapture logs;
  // The first four differ from an action's name only by case or a trailing space, which must not
  // be trimmed or folded away.
  for (const std::string action : {"Logs", "STOP", "start ", "update_resources ", "reboot"}) {
    logs.clear();
    const CommandResponse r = run(action, "web", "");
    EXPECT_FALSE(r.Success) << action;
    EXPECT_EQ(r.CommandID, "");
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Error, "Ação '" + action + "' não suportada");
    // The closing line quotes an action that ends in a space, so "start " can be told from start;
    // the opening line prints it bare.
    const std::string shown = action.ends_with(' ') ? "\"" + action + "\"" : action;
    EXPECT_EQ(logs.steadyMessages(),
              (std::vector<std::string>{"[Agent] Action: " + action + " Target: web",
                                        "[Agent] Command \"\" done: action=" + shown +
                                            " target=web outcome=error duration=Nms"}));
  }
}

}  // namespace
}  // namespace tarvok
