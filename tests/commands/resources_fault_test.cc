// "update_resources" against stand-in engines: the exact requests and bodies
// it sends, and the engine faults a real engine will not produce on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/resources.h"
#include "engine/engine.h"
#include "support/command.h"
#include "support/env_guard.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"

namespace tarvok {
namespace {

using testing::EnvGuard;
using testing::FakeEngine;

CommandResponse updateResources(const std::string& target,
                                const std::map<std::string, std::string>& args) {
  return testing::runCommand("update_resources", target, args);
}

// Request line and body of one request the fake engine recorded.
std::pair<std::string, std::string> splitRequest(const std::string& raw) {
  const size_t headEnd = raw.find("\r\n\r\n");
  const std::string line = raw.substr(0, raw.find("\r\n"));
  return {line.substr(0, line.rfind(' ')), raw.substr(headEnd + 4)};
}

TEST(UpdateResourcesRequests, InPlaceBodyHoldsOnlyTheGivenLimits) {
  struct Case {
    std::map<std::string, std::string> args;
    const char* body;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"cpus", ""}, {"ram_limit", ""}}, "{}"},
      {{{"cpus", "1.5"}, {"ram_limit", "512m"}}, R"({"Memory":536870912,"NanoCPUs":1500000000})"},
      {{{"cpus", "0.25"}}, R"({"NanoCPUs":250000000})"},
      {{{"ram_limit", "1048576"}}, R"({"Memory":1048576})"},
      // Unreadable sizes still send a Memory of 0; bad CPU counts send none.
      {{{"cpus", "0"}, {"ram_limit", "512mb"}}, R"({"Memory":0})"},
      {{{"cpus", "-1"}, {"ram_limit", "1.5g"}}, R"({"Memory":0})"},
      {{{"cpus", "abc"}, {"ram_limit", "1k"}}, R"({"Memory":0})"},
      {{{"cpus", "1e400"}, {"ram_limit", "512 m"}}, R"({"Memory":0})"},
      {{{"cpus", "1e10"}, {"ram_limit", "   "}}, R"({"Memory":0})"},
      {{{"ram_limit", "8589934592g"}}, R"({"Memory":0})"},
      // A worker count without a Config to put it in: in place as well.
      {{{"workers", "4"}, {"cpus", "2"}}, R"({"NanoCPUs":2000000000})"},
  };
  FakeEngine engine;
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());
  // The inspect reply, too: an object without Config.
  engine.reply(200, R"({"Warnings":null})");
  size_t seen = 0;
  for (const auto& c : cases) {
    const CommandResponse r = updateResources("tarvok-res-fake", c.args);
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Output, R"(Limites atualizados: tarvok-res-fake. Detalhes: {"Warnings":null})");
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(splitRequest(requests[seen]).first, "GET /containers/tarvok-res-fake/json");
    const auto [line, body] = splitRequest(requests[seen + 1]);
    EXPECT_EQ(line, "POST /containers/tarvok-res-fake/update");
    EXPECT_EQ(body, c.body) << "cpus '" << (c.args.count("cpus") ? c.args.at("cpus") : "")
                            << "' ram_limit '"
                            << (c.args.count("ram_limit") ? c.args.at("ram_limit") : "") << "'";
    seen = requests.size();
  }
}

TEST(UpdateResourcesRequests, RecreateSendsTheInspectedConfigWithNewEnvAndLimits) {
  struct Case {
    const char* inspect;
    std::map<std::string, std::string> args;
    const char* create;
  };
  const Case cases[] = {
      // Only the first exact "WORKERS=" entry changes. The engine's "NanoCpus"
      // and any other spelling of a limit give way to the new one; every
      // other member goes back as read, numbers byte for byte (an int64
      // interval too), keys in byte order.
      {R"({"Name":"/web","State":{"Running":true},"Other":1,)"
       R"("Config":{"Image":"img","Env":["A=1","workers=9",5,"WORKERS=2","WORKERS=3"],)"
       R"("Labels":{"b":"2","a":"1"},"StopTimeout":1,"Zeta":null,"Cmd":["sh","-c","x"],)"
       R"("Healthcheck":{"Interval":9223372036854775807,"Retries":-0}},)"
       R"("HostConfig":{"NanoCpus":500000000,"memory":67108864,"MEMORY":1,)"
       R"("MemorySwap":4294967296,"ShmSize":6.7108864e7,"Binds":["v:/data"]}})",
       {{"workers", "8"}, {"cpus", "1.5"}, {"ram_limit", "2g"}},
       R"({"Cmd":["sh","-c","x"],"Env":["A=1","workers=9",5,"WORKERS=8","WORKERS=3"],)"
       R"("Healthcheck":{"Interval":9223372036854775807,"Retries":-0},)"
       R"("HostConfig":{"Binds":["v:/data"],"Memory":2147483648,"MemorySwap":4294967296,)"
       R"("NanoCPUs":1500000000,"ShmSize":6.7108864e7},)"
       R"("Image":"img","Labels":{"a":"1","b":"2"},"StopTimeout":1,"Zeta":null})"},
      // Without limits HostConfig goes back unchanged.
      {R"({"Config":{"Env":["A=1"]},"HostConfig":{"NanoCpus":5e8,"Memory":0}})",
       {{"workers", "4"}},
       R"({"Env":["A=1","WORKERS=4"],"HostConfig":{"Memory":0,"NanoCpus":5e8}})"},
      // The same value still recreates.
      {R"({"Config":{"Env":["WORKERS=4"]},"HostConfig":{}})",
       {{"workers", "4"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{}})"},
      // No Env, or one that is not a list: a list of the new entry alone.
      {R"({"Config":{"Image":"img"},"HostConfig":{}})",
       {{"workers", "2 \"x\""}},
       R"({"Env":["WORKERS=2 \"x\""],"HostConfig":{},"Image":"img"})"},
      {R"({"Config":{"Env":null},"HostConfig":{}})",
       {{"workers", "4"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{}})"},
      // No HostConfig object: one holding only the given limits.
      {R"({"Config":{},"HostConfig":"odd"})",
       {{"workers", "4"}, {"ram_limit", "512m"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{"Memory":536870912}})"},
      {R"({"Config":{}})", {{"workers", "4"}}, R"({"Env":["WORKERS=4"],"HostConfig":{}})"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    // Every call gets the inspect record; a start does not look at it.
    engine.reply(200, c.inspect);
    testing::LogCapture logs;
    // A target that needs escaping: one path segment, one query value.
    const CommandResponse r = updateResources("we b/1", c.args);
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Output,
              std::string("Container we b/1 recriado com sucesso com novos limites. Detalhes: ") +
                  c.inspect);
    const std::vector<std::string> lines = logs.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[Agent] Recriando container we b/1 para aplicar nova env WORKERS...");
    EXPECT_TRUE(
        lines[2].starts_with("[Agent] Command cmd-1 done: action=update_resources "
                             "target=\"we b/1\" outcome=ok "))
        << lines[2];
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 5u) << c.inspect;
    EXPECT_EQ(splitRequest(requests[0]).first, "GET /containers/we%20b%2F1/json");
    EXPECT_EQ(splitRequest(requests[1]).first, "POST /containers/we%20b%2F1/stop");
    EXPECT_EQ(splitRequest(requests[2]),
              std::make_pair(std::string("DELETE /containers/we%20b%2F1"), std::string()));
    EXPECT_EQ(splitRequest(requests[3]).first, "POST /containers/create?name=we%20b%2F1");
    EXPECT_EQ(splitRequest(requests[3]).second, c.create);
    EXPECT_EQ(splitRequest(requests[4]).first, "POST /containers/we%20b%2F1/start");
  }
}

// An inspect record for the scripted engine: a running container "web",
// with numbers a double would not keep.
constexpr const char* kWebRecord =
    R"({"Name":"/web","State":{"Running":true},)"
    R"("Config":{"Image":"img","Env":["WORKERS=2"],"Healthcheck":{"Interval":9223372036854775807}},)"
    R"("HostConfig":{"NanoCpus":500000000,"ShmSize":9007199254740993,"BlkioWeight":1.0}})";
constexpr const char* kWebOriginal =
    R"({"Env":["WORKERS=2"],"Healthcheck":{"Interval":9223372036854775807},)"
    R"("HostConfig":{"BlkioWeight":1.0,"NanoCpus":500000000,"ShmSize":9007199254740993},)"
    R"("Image":"img"})";

TEST(UpdateResourcesFaults, FailedCreatePutsTheOriginalBack) {
  using Reply = FakeEngine::Reply;
  const Reply ok{200, R"({"Id":"new"})"};
  const Reply noContent{204, ""};
  const Reply gone{404, R"({"message":"No such container: web"})"};
  const Reply hangUp{0, "", true};
  struct Case {
    const char* name;
    const char* record;
    std::vector<Reply> remove, create, probe, start;
    std::vector<std::string> calls;
    const char* error;  // after "Erro ao recriar container: "
  };
  std::string webRecordStopped = kWebRecord;
  webRecordStopped.replace(webRecordStopped.find("true"), 4, "false");
  const std::string webRecordWithId = std::string(R"({"Id":"aaa",)") + (kWebRecord + 1);
  const Case cases[] = {
      {"refused, restored and started",
       kWebRecord,
       {noContent},
       {{400, R"({"message":"invalid NanoCPUs"})"}, {201, R"({"Id":"old"})"}},
       {gone},
       {noContent},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/create?name=web", "POST /containers/web/start"},
       "invalid NanoCPUs (container original restaurado)"},
      {"no reply, restored",
       kWebRecord,
       {noContent},
       {hangUp, {201, R"({"Id":"old"})"}},
       {gone},
       {noContent},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/create?name=web", "POST /containers/web/start"},
       nullptr},
      {"was not running: restored, not started",
       webRecordStopped.c_str(),
       {noContent},
       {{400, "bad config\n"}, {201, R"({"Id":"old"})"}},
       {gone},
       {noContent},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/create?name=web"},
       "bad config (container original restaurado)"},
      {"restore refused too",
       kWebRecord,
       {noContent},
       {{400, R"({"message":"bad"})"}, {500, R"({"message":"disk full"})"}},
       {gone},
       {noContent},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/create?name=web"},
       "bad (falha ao restaurar o container original: disk full)"},
      {"restored but its start refused",
       kWebRecord,
       {noContent},
       {{400, R"({"message":"bad"})"}, {201, R"({"Id":"old"})"}},
       {gone},
       {{500, ""}},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/create?name=web", "POST /containers/web/start"},
       "bad (container original restaurado, mas falha ao iniciá-lo: status HTTP 500)"},
      // The removal was refused, so the create failed on the name: the
      // original is still there and is only started again.
      {"original never went away",
       kWebRecord,
       {{409, R"({"message":"You cannot remove a running container"})"}},
       {{409, R"({"message":"Conflict. The container name \"/web\" is already in use"})"}},
       {{200, kWebRecord}},
       {{304, ""}},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json",
        "POST /containers/web/start"},
       "Conflict. The container name \"/web\" is already in use (container original restaurado)"},
      // Another container (another ID) took the name meanwhile: left alone.
      {"the name taken by another container",
       webRecordWithId.c_str(),
       {noContent},
       {{409, R"({"message":"Conflict"})"}},
       {{200, R"({"Id":"bbb","Name":"/web","State":{"Running":false}})"}},
       {noContent},
       {"GET /containers/web/json", "POST /containers/web/stop", "DELETE /containers/web",
        "POST /containers/create?name=web", "GET /containers/web/json"},
       "Conflict (falha ao restaurar o container original: o nome web pertence a outro "
       "container (bbb))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inspect line serves the first inspect and then the probe.
    std::vector<Reply> inspects{{200, c.record}};
    inspects.insert(inspects.end(), c.probe.begin(), c.probe.end());
    FakeEngine engine({{"GET /containers/web/json", inspects},
                       {"POST /containers/web/stop", {noContent}},
                       {"DELETE /containers/web", c.remove},
                       {"POST /containers/create?name=web", c.create},
                       {"POST /containers/web/start", c.start}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r =
        updateResources("web", {{"workers", "8"}, {"cpus", "1.5"}, {"ram_limit", "1g"}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error, std::string("Erro ao recriar container: ") + c.error);
    } else {
      // The transport's own text, then the note.
      EXPECT_TRUE(r.Error.starts_with("Erro ao recriar container: Post \"http://localhost/"))
          << r.Error;
      EXPECT_TRUE(r.Error.ends_with(" (container original restaurado)")) << r.Error;
    }
    EXPECT_EQ(engine.calls(), c.calls);
    EXPECT_EQ(engine.bodyOf("POST /containers/create?name=web"),
              R"({"Env":["WORKERS=8"],"Healthcheck":{"Interval":9223372036854775807},)"
              R"("HostConfig":{"BlkioWeight":1.0,"Memory":1073741824,"NanoCPUs":1500000000,)"
              R"("ShmSize":9007199254740993},"Image":"img"})");
    if (c.calls.size() > 5 && c.calls[5] == "POST /containers/create?name=web") {
      // The original exactly as inspected: old WORKERS, old limits.
      EXPECT_EQ(engine.bodyOf("POST /containers/create?name=web", 1), kWebOriginal);
    }
  }
}

TEST(UpdateResourcesFaults, RestoresUnderTheOriginalNameWhenTheTargetIsAnID) {
  const std::string record =
      R"({"Name":"/web","State":{"Running":true},"Config":{"Env":[]},"HostConfig":{}})";
  FakeEngine engine({{"GET /containers/abc123/json", {{200, record}}},
                     {"POST /containers/abc123/stop", {{204, ""}}},
                     {"DELETE /containers/abc123", {{204, ""}}},
                     {"POST /containers/create?name=abc123", {{400, R"({"message":"no"})"}}},
                     {"GET /containers/web/json", {{404, R"({"message":"gone"})"}}},
                     {"POST /containers/create?name=web", {{201, R"({"Id":"x"})"}}},
                     {"POST /containers/web/start", {{204, ""}}}});
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());
  const CommandResponse r = updateResources("abc123", {{"workers", "3"}});
  EXPECT_EQ(r.Error, "Erro ao recriar container: no (container original restaurado)");
  EXPECT_EQ(engine.bodyOf("POST /containers/create?name=web"), R"({"Env":[],"HostConfig":{}})");
  EXPECT_EQ(engine.calls().back(), "POST /containers/web/start");
}

TEST(UpdateResourcesFaults, StartOfTheNewContainerRefusedOrUnanswered) {
  using Reply = FakeEngine::Reply;
  struct Case {
    Reply start;
    const char* error;  // nullptr: the transport's text
  };
  const Case cases[] = {
      {{500, R"({"message":"cannot start"})"}, "Erro ao iniciar container recriado: cannot start"},
      {{400, "plain text\n"}, "Erro ao iniciar container recriado: plain text"},
      {{404, ""}, "Erro ao iniciar container recriado: status HTTP 404"},
      {{0, "", true}, nullptr},
  };
  for (const auto& c : cases) {
    FakeEngine engine({{"GET /containers/web/json", {{200, kWebRecord}}},
                       {"POST /containers/web/stop", {{204, ""}}},
                       {"DELETE /containers/web", {{204, ""}}},
                       {"POST /containers/create?name=web", {{201, R"({"Id":"new"})"}}},
                       {"POST /containers/web/start", {c.start}}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r = updateResources("web", {{"workers", "8"}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error, c.error);
    } else {
      EXPECT_TRUE(
          r.Error.starts_with("Erro ao iniciar container recriado: Post \"http://localhost"))
          << r.Error;
    }
    // No restore: the new container exists, it just does not run.
    EXPECT_EQ(engine.calls().size(), 5u);
  }
}

// The action as the dispatcher runs it, within other bounds.
CommandResponse updateWithin(const std::map<std::string, std::string>& args,
                             const ResourceUpdateBounds& bounds) {
  CommandRequest cmd;
  cmd.CommandID = "cmd-1";
  cmd.Action = "update_resources";
  cmd.Target = "web";
  cmd.Args = args;
  CommandResponse out;
  out.CommandID = cmd.CommandID;
  out.Success = true;
  updateResourcesWithin(EngineClient::fromEnvironment(), cmd, out, bounds);
  return out;
}

TEST(UpdateResourcesFaults, AHungEngineIsCutOffAtTheDeadline) {
  using namespace std::chrono_literals;
  using Reply = FakeEngine::Reply;
  const Reply stall{0, "", false, true};
  const Reply ok{204, ""};
  const Reply record{200, kWebRecord};
  const Reply gone{404, R"({"message":"No such container: web"})"};
  const Reply created{201, R"({"Id":"new"})"};
  const std::string inspect = "GET /containers/web/json", update = "POST /containers/web/update",
                    stop = "POST /containers/web/stop", remove = "DELETE /containers/web",
                    create = "POST /containers/create?name=web",
                    start = "POST /containers/web/start";
  const ResourceUpdateBounds bounds{500ms, 500ms};
  const std::map<std::string, std::string> recreateArgs{{"workers", "8"}, {"cpus", "1.5"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> args;
    FakeEngine::Script script;
    std::vector<std::string> calls;
    const char* error;
  };
  const Case cases[] = {
      {"inspect",
       recreateArgs,
       {{inspect, {stall}}},
       {inspect},
       "Prazo de 500ms esgotado na etapa inspecionar (nada foi alterado)"},
      {"in-place update",
       {{"cpus", "1"}},
       {{inspect, {{200, R"({"Warnings":null})"}}}, {update, {stall}}},
       {inspect, update},
       "Prazo de 500ms esgotado na etapa atualizar (a atualização pode ou não ter sido aplicada)"},
      // Not removed: the original, still there, is started again.
      {"stop",
       recreateArgs,
       {{inspect, {record}}, {stop, {stall}}, {start, {ok}}},
       {inspect, stop, inspect, start},
       "Prazo de 500ms esgotado na etapa parar (container original restaurado)"},
      {"remove",
       recreateArgs,
       {{inspect, {record, gone}},
        {stop, {ok}},
        {remove, {stall}},
        {create, {created}},
        {start, {ok}}},
       {inspect, stop, remove, inspect, create, start},
       "Prazo de 500ms esgotado na etapa remover (container original restaurado)"},
      {"create",
       recreateArgs,
       {{inspect, {record, gone}},
        {stop, {ok}},
        {remove, {ok}},
        {create, {stall, created}},
        {start, {ok}}},
       {inspect, stop, remove, create, inspect, create, start},
       "Prazo de 500ms esgotado na etapa criar (container original restaurado)"},
      // The restore has a bound of its own, and says when it ran out.
      {"create, and the restore's create",
       recreateArgs,
       {{inspect, {record, gone}}, {stop, {ok}}, {remove, {ok}}, {create, {stall}}},
       {inspect, stop, remove, create, inspect, create},
       "Prazo de 500ms esgotado na etapa criar (falha ao restaurar o container original: prazo "
       "de 500ms esgotado)"},
      {"a refused create, and the restored container's start",
       recreateArgs,
       {{inspect, {record, gone}},
        {stop, {ok}},
        {remove, {ok}},
        {create, {{400, R"({"message":"bad"})"}, created}},
        {start, {stall}}},
       {inspect, stop, remove, create, inspect, create, start},
       "Erro ao recriar container: bad (container original restaurado, mas falha ao iniciá-lo: "
       "prazo de 500ms esgotado)"},
      // The new container stands in the original's place: no restore.
      {"start",
       recreateArgs,
       {{inspect, {record}}, {stop, {ok}}, {remove, {ok}}, {create, {created}}, {start, {stall}}},
       {inspect, stop, remove, create, start},
       "Prazo de 500ms esgotado na etapa iniciar (container recriado, sem confirmação de que "
       "iniciou; o original não foi restaurado)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(c.script);
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const auto began = std::chrono::steady_clock::now();
    const CommandResponse r = updateWithin(c.args, bounds);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(engine.calls(), c.calls);
    // Cut off at the deadline (its timer may end a hair early), each call
    // with what was left of the bounds, not its own 15 or 75 s.
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, bounds.total + bounds.restore + 2s);
    if (c.calls.size() > 5 && c.calls[5] == create) {
      // Put back as inspected, every number as the engine wrote it.
      EXPECT_EQ(engine.bodyOf(create, 1), kWebOriginal);
    }
  }
}

TEST(UpdateResourcesFaults, AnInspectReplyPastSixteenMebibytesIsAnError) {
  // The stand-in writes on into a connection the agent has closed at the
  // limit; like the agent, this process then gets EPIPE, not SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::string big = R"({"Config":{"Env":["WORKERS=1"]},"Pad":")";
  big += std::string(kInspectReplyLimit - big.size() - 2, 'x');
  for (const size_t extra : {0, 1}) {
    FakeEngine engine({{"GET /containers/web/json", {{200, big + std::string(extra, 'x') + "\"}"}}},
                       {"POST /containers/web/update", {{200, "{}"}}}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r = updateResources("web", {{"cpus", "1"}});
    if (extra == 0) {
      EXPECT_TRUE(r.Success) << r.Error;
    } else {
      EXPECT_FALSE(r.Success);
      EXPECT_TRUE(r.Error.starts_with("Erro ao inspecionar container: ")) << r.Error;
      EXPECT_TRUE(r.Error.ends_with("reply larger than 16777216 bytes")) << r.Error;
      EXPECT_EQ(engine.calls().size(), 1u);
    }
  }
}

TEST(UpdateResourcesFaults, TransportErrorsOfInspectAndUpdate) {
  {
    EnvGuard env;
    env.set("DOCKER_HOST", "unix:///tmp/tarvok-res-no-such-dir/docker.sock");
    const auto expected = EngineClient::fromEnvironment().body("GET", "/containers/web/json");
    ASSERT_FALSE(expected);
    const CommandResponse r = updateResources("web", {{"workers", "2"}, {"cpus", "1"}});
    EXPECT_FALSE(r.Success);
    // The transport's text names how long the connect took ("after 0 ms"),
    // which two attempts need not share.
    const auto untimed = [](const std::string& text) {
      return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after N ms");
    };
    EXPECT_EQ(untimed(r.Error),
              untimed("Erro ao inspecionar container: " + expected.error().message));
    EXPECT_EQ(r.Output, "");
  }
  {
    // The update gets no reply: its error text alone, nothing added.
    FakeEngine engine({{"GET /containers/web/json", {{404, R"({"message":"no"})"}}},
                       {"POST /containers/web/update", {{0, "", true}}}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r = updateResources("web", {{"cpus", "1"}});
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.Error.starts_with("Post \"http://localhost/containers/web/update\"")) << r.Error;
    EXPECT_EQ(r.Output, "");
  }
}

TEST(UpdateResourcesFaults, AnInspectReplyThatIsNotAnObjectMeansAnInPlaceUpdate) {
  for (const char* body : {"", "garbage", "null", "[1,2]", R"({"Config":"text"})",
                           R"({"Config":{"Env":["WORKERS=1"]}} trailing)"}) {
    FakeEngine engine({{"GET /containers/web/json", {{200, body}}},
                       {"POST /containers/web/update", {{200, "{}"}}}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r = updateResources("web", {{"workers", "2"}});
    EXPECT_TRUE(r.Success) << body;
    EXPECT_EQ(r.Output, "Limites atualizados: web. Detalhes: {}");
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"GET /containers/web/json",
                                                        "POST /containers/web/update"}));
  }
}

}  // namespace
}  // namespace tarvok
