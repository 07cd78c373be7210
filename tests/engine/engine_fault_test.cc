// The engine client against a stand-in engine: what goes on the wire, and
// replies or silences a real engine would not produce.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/raw_servers.h"

namespace tarvok {
namespace {

using testing::CannedServer;
using testing::EnvGuard;
using testing::FakeEngine;

// Counts case-sensitive matches. The search resumes one character after each hit, so overlapping
// ones count too: "aa" is found twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(EngineClient, SocketComesFromDockerHostOnlyForUnixURLs) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* path;
  };
  const Case cases[] = {
      {nullptr, "/var/run/docker.sock"},
      {"unix:///run/user/docker.sock", "/run/user/docker.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"unix://", "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // Unset and set-but-empty are different states of the environment, so a null value takes its
    // own branch instead of being set as "".
    if (c.value != nullptr) {
      env.set("DOCKER_HOST", c.value);
    } else {
      env.unset("DOCKER_HOST");
    }
    EXPECT_EQ(EngineClient::fromEnvironment().socketPath(), c.path)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(EngineClient, ContentTypeOnlyWithABodyAndAFreshConnectionPerCall) {
  FakeEngine engine;
  EnvGuard env;
  // Set before the client is used. If the client honoured it, the calls would go to port 9 instead
  // of the fake engine, and the request and connection counts below would not come out at two.
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  engine.reply(201, R"({"Id":"abc"})");
  const EngineClient client = engine.client();

  auto created = client.body("POST", "/containers/create?name=web", R"({"Image":"x"})");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, R"({"Id":"abc"})");
  ASSERT_TRUE(client.body("POST", "/containers/web/start"));

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind with position 0 can match only at the very start, so this is a prefix test on the
  // request line.
  EXPECT_EQ(requests[0].rfind("POST /containers/create?name=web HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("\r\nHost: localhost\r\n"), std::string::npos);
  EXPECT_EQ(countOf(requests[0], "Content-Type:"), 1);
  // The line breaks on both sides make this match a whole header line with exactly this value,
  // which the count above does not check.
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(countOf(requests[1], "Content-Type"), 0);
  EXPECT_EQ(engine.connections(), 2);  // none reused, and the proxy unused
}

TEST(EngineClient, ListingIsAbsentUnlessAnArrayOfObjects) {
  FakeEngine engine;
  struct Case {
    int status;
    const char* body;
    int size;  // -1: no list
  };
  // Whitespace after the array is accepted, but other text or a second array after it voids the
  // whole listing. An empty array is still a listing, of size 0, unlike "null" or an empty body.
  const Case cases[] = {
      {200, "[]", 0},
      {200, R"([{"Id":"a"},{"Id":"b","Names":["/b"]}])", 2},
      {200, "null", -1},
      {500, R"({"message":"Something went wrong"})", -1},
      {200, "[1,2]", -1},
      {200, "garbage", -1},
      {200, "", -1},
      {200, "[{\"Id\":\"a\"}]\n", 1},
      {200, R"([{"Id":"a"}] x)", -1},
      {200, R"([{"Id":"a"}][{"Id":"b"}])", -1},
  };
  for (const auto& c : cases) {
    engine.reply(c.status, c.body);
    auto list = engine.client().listContainers();
    if (c.size < 0) {
      EXPECT_FALSE(list.has_value()) << c.body;
    } else {
      // Stops the test here when there is no list, because the next line dereferences the
      // optional.
      ASSERT_TRUE(list.has_value()) << c.body;
      EXPECT_EQ(static_cast<int>(list->size()), c.size) << c.body;
    }
  }
  // The space that ends the prefix closes the request target, so an additional query parameter
  // would fail the check.
  EXPECT_EQ(engine.requests().back().rfind("GET /containers/json?all=true&size=false ", 0), 0u);
}

TEST(EngineClient, AHungEngineIsCutOffAtTheLimit) {
  FakeEngine engine;
  engine.hang();
  // The two limits differ so that the elapsed times show which one applied: a stop cut off by the
  // 300 ms read limit would end well before the 550 ms lower bound below.
  EngineLimits quick;
  quick.read = std::chrono::milliseconds(300);
  quick.action = std::chrono::milliseconds(600);
  const EngineClient client = engine.client(quick);

  const auto t0 = std::chrono::steady_clock::now();
  auto listed = client.body("GET", "/containers/json");
  const auto t1 = std::chrono::steady_clock::now();
  CommandRequest cmd;
  cmd.Action = "stop";
  cmd.Target = "web";
  const CommandResponse stopped = executeCommand(client, cmd);
  const auto t2 = std::chrono::steady_clock::now();

  EXPECT_FALSE(listed);
  // The lower bound sits 50 ms under the limit to leave room for timer slack. The upper one is
  // loose enough for a slow machine and still shows that the call did not wait forever.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(250));
  EXPECT_LT(t1 - t0, std::chrono::seconds(5));
  EXPECT_FALSE(stopped.Success);
  EXPECT_NE(stopped.Error.find("Post \"http://localhost/containers/web/stop\""), std::string::npos)
      << stopped.Error;
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(550));
  EXPECT_LT(t2 - t1, std::chrono::seconds(5));
}

// A command that cannot reach the engine answers with the request, the
// socket and the kernel's cause, and so does one whose reply broke off: the
// operator sees which socket to look at and what is wrong with it.
TEST(EngineClient, FailuresNameTheSocketAndTheCause) {
  char dirTemplate[] = "/tmp/tarvok-engine-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template must be a writable array,
  // and the name is copied only afterwards.
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string regular = dir + "/docker.sock";
  // An ordinary file at the socket path: it exists, but nothing can listen on it, so connecting is
  // refused instead of failing with a missing file.
  std::FILE* f = std::fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The header promises 10 bytes and the body brings 3, which is where the "7 bytes remaining" in
  // the expected error comes from.
  CannedServer brokenOff(CannedServer::kUnixSocket,
                         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");

  struct Case {
    std::string action;
    std::string socket;
    std::string error;
  };
  // Each case fails at a different stage: no file at the path, a file nobody listens on, and a
  // reply that ends early. The logs command sets no line count, so its URL shows the default tail
  // of 100.
  const Case cases[] = {
      {"restart", dir + "/missing.sock",
       "Post \"http://localhost/containers/web/restart\": dial unix " + dir +
           "/missing.sock: connect: no such file or directory"},
      {"logs", regular,
       "Get \"http://localhost/containers/web/logs?stdout=true&stderr=true&tail=100\": dial "
       "unix " +
           regular + ": connect: connection refused"},
      {"stop", brokenOff.path(),
       "Post \"http://localhost/containers/web/stop\": transfer closed with 7 bytes remaining "
       "to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " over " + c.socket);
    const EngineClient client(c.socket);
    CommandRequest cmd;
    cmd.Action = c.action;
    cmd.Target = "web";
    const CommandResponse r = executeCommand(client, cmd);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Output, "");
  }
  // The loop uses only EXPECT checks, which do not end the test, so the directory is removed even
  // after a failed case.
  std::filesystem::remove_all(dir);
}

TEST(EngineClient, EscapingKeepsACommandTargetOneSegment) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  // Dots are escaped only when they make up the whole reference, as in "." and "..". In "../etc"
  // they stay, since the escaped slash already keeps it from being a path of two segments.
  const Case cases[] = {
      {"web-1_a.b", "web-1_a.b"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"x#y%z", "x%23y%25z"},
      {"../etc", "..%2Fetc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"", ""},
      {std::string_view("web", 0), ""},  // empty, and no NUL right after it
  };
  for (const auto& c : cases) EXPECT_EQ(escapeContainerRef(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvok
