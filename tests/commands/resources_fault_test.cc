// "update_resources" against stand-in engines: the exact requests and bodies
// it sends, and the engine faults a real engine will not produce on demand.

#include <gtest/gtest.h>

#include <algorithm>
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

// Podman's version reply, as far as the agent reads it.
constexpr const char* kPodmanVersion =
    R"({"Components":[{"Name":"Podman Engine","Version":"4.3.1"},{"Name":"Conmon"}],)"
    R"("Version":"4.3.1","ApiVersion":"1.41"})";
constexpr const char* kDockerVersion =
    R"({"Components":[{"Name":"Engine","Version":"20.10.24"}],"Version":"20.10.24"})";

TEST(UpdateResourcesRequests, WithoutTheCompatibleRoutePodmansOwnTakesTheLimits) {
  using Reply = FakeEngine::Reply;
  const Reply notFound{404, "Not Found\n"};
  const std::string inspect = "GET /containers/web/json", update = "POST /containers/web/update",
                    version = "GET /version", native = "POST /v4.3.1/libpod/containers/web/update";
  struct Case {
    const char* name;
    std::map<std::string, std::string> args;
    FakeEngine::Script script;
    std::vector<std::string> calls;
    const char* nativeBody;  // nullptr: none sent
    bool success;
    const char* text;  // Output on success, else Error
  };
  const Case cases[] = {
      // A CPU count as a quota per 100 ms, as Podman's own --cpus makes it.
      {"podman",
       {{"cpus", "1.5"}, {"ram_limit", "512m"}},
       {{update, {notFound}}, {version, {{200, kPodmanVersion}}}, {native, {{201, "abc\n"}}}},
       {inspect, update, version, native},
       R"({"cpu":{"period":100000,"quota":150000},"memory":{"limit":536870912}})",
       true,
       "Limites atualizados: web. Detalhes: abc\n"},
      // A memory limit of 0 (an unreadable size) changes nothing there
      // either; no limit at all is an empty update.
      {"podman, unreadable size",
       {{"cpus", "0.25"}, {"ram_limit", "1k"}},
       {{update, {notFound}}, {version, {{200, kPodmanVersion}}}, {native, {{201, "abc\n"}}}},
       {inspect, update, version, native},
       R"({"cpu":{"period":100000,"quota":25000}})",
       true,
       "Limites atualizados: web. Detalhes: abc\n"},
      {"podman, nothing given",
       {},
       {{update, {notFound}}, {version, {{200, kPodmanVersion}}}, {native, {{201, "abc\n"}}}},
       {inspect, update, version, native},
       "{}",
       true,
       "Limites atualizados: web. Detalhes: abc\n"},
      // The engine's refusal on its own route is the detail, as on the other.
      {"podman refuses",
       {{"ram_limit", "1g"}},
       {{update, {notFound}},
        {version, {{200, kPodmanVersion}}},
        {native, {{500, R"({"message":"runc update failed"})"}}}},
       {inspect, update, version, native},
       R"({"memory":{"limit":1073741824}})",
       true,
       R"(Limites atualizados: web. Detalhes: {"message":"runc update failed"})"},
      // A route that does not exist applied nothing.
      {"podman without either route",
       {{"cpus", "1"}},
       {{update, {notFound}}, {version, {{200, kPodmanVersion}}}, {native, {notFound}}},
       {inspect, update, version, native},
       R"({"cpu":{"period":100000,"quota":100000}})",
       false,
       "Erro ao atualizar limites: o engine não oferece POST /containers/web/update nem POST "
       "/v4.3.1/libpod/containers/web/update (HTTP 404: Not Found)"},
      {"another engine without the route",
       {{"cpus", "1"}},
       {{update, {notFound}}, {version, {{200, kDockerVersion}}}},
       {inspect, update, version},
       nullptr,
       false,
       "Erro ao atualizar limites: o engine não oferece POST /containers/web/update (HTTP 404: "
       "Not Found)"},
      {"no version to tell",
       {{"cpus", "1"}},
       {{update, {{404, ""}}}, {version, {{500, R"({"message":"down"})"}}}},
       {inspect, update, version},
       nullptr,
       false,
       "Erro ao atualizar limites: o engine não oferece POST /containers/web/update (HTTP 404: "
       "status HTTP 404)"},
      // An unknown container is an error object: the details, as ever.
      {"unknown container",
       {{"cpus", "1"}},
       {{update, {{404, R"({"message":"No such container: web"})"}}}},
       {inspect, update},
       nullptr,
       true,
       R"(Limites atualizados: web. Detalhes: {"message":"No such container: web"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine::Script script = c.script;
    script[inspect] = {{404, R"({"message":"no such container"})"}};
    FakeEngine engine(script);
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r = updateResources("web", c.args);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(c.success ? r.Output : r.Error, c.text);
    EXPECT_EQ(c.success ? r.Error : r.Output, "");
    EXPECT_EQ(engine.calls(), c.calls);
    if (c.nativeBody != nullptr) {
      EXPECT_EQ(engine.bodyOf(native), c.nativeBody);
    }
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
      // Podman's record, in the forms its create takes: limits by their
      // short names ("RLIMIT_" in upper case only), and the CPU count once,
      // the period and quota it made of it set to 0.
      {R"({"Config":{},"HostConfig":{"NanoCpus":500000000,"CpuPeriod":100000,)"
       R"("CpuQuota":50000,"CpuShares":0,"Ulimits":[{"Name":"RLIMIT_NOFILE","Hard":20000,)"
       R"("Soft":20000},{"Name":"RLIMIT_NPROC","Hard":32768,"Soft":32768},)"
       R"({"Name":"rlimit_core","Hard":0},{"Name":"RLIMIT_"},{"Name":1},"x"]}})",
       {{"workers", "4"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{"CpuPeriod":0,"CpuQuota":0,"CpuShares":0,)"
       R"("NanoCpus":500000000,"Ulimits":[{"Hard":20000,"Name":"nofile","Soft":20000},)"
       R"({"Hard":32768,"Name":"nproc","Soft":32768},{"Hard":0,"Name":"rlimit_core"},)"
       R"({"Name":"RLIMIT_"},{"Name":1},"x"]}})"},
      // The count the command sets wins, over the engine's and over a
      // period and quota of any engine.
      {R"({"Config":{},"HostConfig":{"NanoCpus":500000000,"CpuPeriod":100000,)"
       R"("CpuQuota":50000}})",
       {{"workers", "4"}, {"cpus", "2"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{"CpuPeriod":0,"CpuQuota":0,)"
       R"("NanoCPUs":2000000000}})"},
      {R"({"Config":{},"HostConfig":{"NanoCpus":0,"CpuPeriod":0,"CpuQuota":50000}})",
       {{"workers", "4"}, {"cpus", "2"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{"CpuPeriod":0,"CpuQuota":0,)"
       R"("NanoCPUs":2000000000}})"},
      // A period and quota alone (no CPU count) are the engine's own form:
      // they stay.
      {R"({"Config":{},"HostConfig":{"NanoCpus":0,"CpuPeriod":200000,"CpuQuota":50000}})",
       {{"workers", "4"}},
       R"({"Env":["WORKERS=4"],"HostConfig":{"CpuPeriod":200000,"CpuQuota":50000,)"
       R"("NanoCpus":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspect);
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
    // Records without an ID: the original goes by its name, that of the
    // record or else the target's.
    const bool named = std::string(c.inspect).starts_with(R"({"Name":"/web")");
    const std::string name = named ? "web" : "we%20b%2F1";
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(splitRequest(requests[0]).first, "GET /containers/we%20b%2F1/json");
    EXPECT_EQ(splitRequest(requests[1]).first, "POST /containers/we%20b%2F1/stop");
    EXPECT_EQ(splitRequest(requests[2]).first,
              "POST /containers/" + name + "/rename?name=" + name + "-old");
    EXPECT_EQ(splitRequest(requests[3]).first, "POST /containers/create?name=we%20b%2F1");
    EXPECT_EQ(splitRequest(requests[3]).second, c.create);
    EXPECT_EQ(splitRequest(requests[4]).first, "POST /containers/we%20b%2F1/start");
    // The original goes last, once the new one runs.
    EXPECT_EQ(splitRequest(requests[5]),
              std::make_pair("DELETE /containers/" + name + "-old?force=true", std::string()));
  }
}

// An inspect record for the scripted engine: a running container "web" of
// ID "aaa", with numbers a double would not keep.
constexpr const char* kWebRecord =
    R"({"Id":"aaa","Name":"/web","State":{"Running":true},)"
    R"("Config":{"Image":"img","Env":["WORKERS=2"],"Healthcheck":{"Interval":9223372036854775807}},)"
    R"("HostConfig":{"NanoCpus":500000000,"ShmSize":9007199254740993,"BlkioWeight":1.0}})";

// The steps of a recreate of kWebRecord, as the scripted engine sees them.
namespace call {
const std::string inspect = "GET /containers/web/json", stop = "POST /containers/web/stop",
                  aside = "POST /containers/aaa/rename?name=web-old-aaa",
                  create = "POST /containers/create?name=web", start = "POST /containers/new/start",
                  remove = "DELETE /containers/aaa?force=true",
                  // Undoing it.
    probe = "GET /containers/aaa/json", removeNew = "DELETE /containers/new?force=true",
                  back = "POST /containers/aaa/rename?name=web",
                  startOriginal = "POST /containers/aaa/start";
}  // namespace call

TEST(UpdateResourcesRequests, TheOriginalIsRemovedOnlyOnceTheNewOneRuns) {
  using Reply = FakeEngine::Reply;
  for (const Reply& removal : {Reply{204, ""}, Reply{409, R"({"message":"busy"})"}}) {
    FakeEngine engine({{call::inspect, {{200, kWebRecord}}},
                       {call::stop, {{204, ""}}},
                       {call::aside, {{204, ""}}},
                       {call::create, {{201, R"({"Id":"new"})"}}},
                       {call::start, {{204, ""}}},
                       {call::remove, {removal}}});
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    testing::LogCapture logs;
    const CommandResponse r = updateResources("web", {{"workers", "8"}});
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Output,
              R"(Container web recriado com sucesso com novos limites. Detalhes: {"Id":"new"})");
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{call::inspect, call::stop, call::aside,
                                                        call::create, call::start, call::remove}));
    // A removal refused leaves the original aside, stopped, and says so.
    const auto lines = logs.messages();
    if (removal.status == 204) {
      EXPECT_EQ(lines.size(), 3u);
    } else {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2], "[Agent] Container original web-old-aaa não foi removido: busy");
    }
  }
}

TEST(UpdateResourcesFaults, AFailedRecreatePutsTheOriginalBack) {
  using Reply = FakeEngine::Reply;
  using namespace call;
  const Reply ok{204, ""};
  const Reply made{201, R"({"Id":"new"})"};
  const Reply gone{404, R"({"message":"No such container: web"})"};
  const Reply hangUp{0, "", true};
  std::string stoppedRecord = kWebRecord;
  stoppedRecord.replace(stoppedRecord.find("true"), 4, "false");
  struct Case {
    const char* name;
    std::string record;
    FakeEngine::Script script;  // beside the inspect and the stop
    std::vector<std::string> calls;
    const char* error;  // nullptr: a transport error, then the note
  };
  const Case cases[] = {
      {"create refused: renamed back and started",
       kWebRecord,
       {{aside, {ok}},
        {create, {{400, R"({"message":"invalid NanoCPUs"})"}}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, back, startOriginal},
       "Erro ao recriar container: invalid NanoCPUs (container original restaurado)"},
      {"was not running: renamed back, not started",
       stoppedRecord,
       {{aside, {ok}}, {create, {{400, "bad config\n"}}}, {back, {ok}}},
       {inspect, stop, aside, create, back},
       "Erro ao recriar container: bad config (container original restaurado)"},
      // No answer to the create: whatever else holds the name now is what
      // it made.
      {"create unanswered, nothing made",
       kWebRecord,
       {{aside, {ok}}, {create, {hangUp}}, {back, {ok}}, {startOriginal, {ok}}},
       {inspect, stop, aside, create, inspect, back, startOriginal},
       nullptr},
      {"create unanswered, one made",
       kWebRecord,
       {{inspect, {{200, kWebRecord}, {200, R"({"Id":"new","Name":"/web"})"}}},
        {aside, {ok}},
        {create, {hangUp}},
        {removeNew, {ok}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, inspect, removeNew, back, startOriginal},
       nullptr},
      {"the new container does not start",
       kWebRecord,
       {{aside, {ok}},
        {create, {made}},
        {start, {{500, R"({"message":"cannot start"})"}}},
        {removeNew, {ok}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, start, removeNew, back, startOriginal},
       "Erro ao iniciar container recriado: cannot start (container original restaurado)"},
      {"the new container's start unanswered",
       kWebRecord,
       {{aside, {ok}},
        {create, {made}},
        {start, {hangUp}},
        {removeNew, {ok}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, start, removeNew, back, startOriginal},
       nullptr},
      {"the new container not removed",
       kWebRecord,
       {{aside, {ok}},
        {create, {made}},
        {start, {{404, ""}}},
        {removeNew, {{500, R"({"message":"device busy"})"}}}},
       {inspect, stop, aside, create, start, removeNew},
       "Erro ao iniciar container recriado: status HTTP 404 (falha ao restaurar o container "
       "original: o container novo não foi removido: device busy; ele está como web-old-aaa)"},
      {"the name not given back",
       kWebRecord,
       {{aside, {ok}},
        {create, {{400, R"({"message":"bad"})"}}},
        {back, {{409, R"({"message":"name in use"})"}}}},
       {inspect, stop, aside, create, back},
       "Erro ao recriar container: bad (falha ao restaurar o container original: name in use; "
       "ele está como web-old-aaa)"},
      {"renamed back, its start refused",
       kWebRecord,
       {{aside, {ok}},
        {create, {{400, R"({"message":"bad"})"}}},
        {back, {ok}},
        {startOriginal, {{500, ""}}}},
       {inspect, stop, aside, create, back, startOriginal},
       "Erro ao recriar container: bad (container original restaurado, mas falha ao iniciá-lo: "
       "status HTTP 500)"},
      // The name aside is held by another container: the original never
      // moved and is only started again.
      {"rename refused",
       kWebRecord,
       {{aside, {{409, R"({"message":"name web-old-aaa is in use"})"}}}, {startOriginal, {ok}}},
       {inspect, stop, aside, startOriginal},
       "Erro ao recriar container: name web-old-aaa is in use (container original restaurado)"},
      // No answer to the rename: the original's record tells its name.
      {"rename unanswered, not renamed",
       kWebRecord,
       {{aside, {hangUp}}, {probe, {{200, kWebRecord}}}, {startOriginal, {ok}}},
       {inspect, stop, aside, probe, startOriginal},
       nullptr},
      {"rename unanswered, renamed",
       kWebRecord,
       {{aside, {hangUp}},
        {probe, {{200, R"({"Id":"aaa","Name":"/web-old-aaa"})"}}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, probe, back, startOriginal},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine::Script script = c.script;
    // The inspect line serves the first inspect, then the probe of the name.
    script.emplace(inspect, std::vector<Reply>{{200, c.record}, gone});
    script[stop] = {ok};
    FakeEngine engine(script);
    EnvGuard env;
    env.set("DOCKER_HOST", engine.dockerHost());
    const CommandResponse r =
        updateResources("web", {{"workers", "8"}, {"cpus", "1.5"}, {"ram_limit", "1g"}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error, c.error);
    } else {
      // The transport's own text, then the note.
      EXPECT_TRUE(
          r.Error.starts_with("Erro ao recriar container: Post \"http://localhost/") ||
          r.Error.starts_with("Erro ao iniciar container recriado: Post \"http://localhost/"))
          << r.Error;
      EXPECT_TRUE(r.Error.ends_with(" (container original restaurado)")) << r.Error;
    }
    EXPECT_EQ(engine.calls(), c.calls);
    // Nothing that removes the original.
    for (const auto& made : engine.calls()) EXPECT_NE(made, remove);
    if (std::find(c.calls.begin(), c.calls.end(), create) != c.calls.end()) {
      EXPECT_EQ(engine.bodyOf(create),
                R"({"Env":["WORKERS=8"],"Healthcheck":{"Interval":9223372036854775807},)"
                R"("HostConfig":{"BlkioWeight":1.0,"Memory":1073741824,"NanoCPUs":1500000000,)"
                R"("ShmSize":9007199254740993},"Image":"img"})");
    }
  }
}

TEST(UpdateResourcesFaults, TheOriginalGetsItsOwnNameBackWhenTheTargetIsAnID) {
  // The new container is made under the target, the original renamed back to
  // its own name.
  const std::string record =
      R"({"Id":"abc123","Name":"/web","State":{"Running":true},"Config":{"Env":[]},)"
      R"("HostConfig":{}})";
  FakeEngine engine({{"GET /containers/abc123/json", {{200, record}}},
                     {"POST /containers/abc123/stop", {{204, ""}}},
                     {"POST /containers/abc123/rename?name=web-old-abc123", {{204, ""}}},
                     {"POST /containers/create?name=abc123", {{400, R"({"message":"no"})"}}},
                     {"POST /containers/abc123/rename?name=web", {{204, ""}}},
                     {"POST /containers/abc123/start", {{204, ""}}}});
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());
  const CommandResponse r = updateResources("abc123", {{"workers", "3"}});
  EXPECT_EQ(r.Error, "Erro ao recriar container: no (container original restaurado)");
  EXPECT_EQ(engine.calls(),
            (std::vector<std::string>{"GET /containers/abc123/json", "POST /containers/abc123/stop",
                                      "POST /containers/abc123/rename?name=web-old-abc123",
                                      "POST /containers/create?name=abc123",
                                      "POST /containers/abc123/rename?name=web",
                                      "POST /containers/abc123/start"}));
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
  using namespace call;
  using Reply = FakeEngine::Reply;
  const Reply stall{0, "", false, true};
  const Reply ok{204, ""};
  const Reply record{200, kWebRecord};
  const Reply gone{404, R"({"message":"No such container: web"})"};
  const Reply made{201, R"({"Id":"new"})"};
  const std::string update = "POST /containers/web/update", version = "GET /version";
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
      // The compatible route is missing, so nothing was applied yet.
      {"the engine's version",
       {{"cpus", "1"}},
       {{inspect, {{200, R"({"Warnings":null})"}}},
        {update, {{404, "Not Found"}}},
        {version, {stall}}},
       {inspect, update, version},
       "Prazo de 500ms esgotado na etapa atualizar (nada foi alterado)"},
      {"podman's own update",
       {{"cpus", "1"}},
       {{inspect, {{200, R"({"Warnings":null})"}}},
        {update, {{404, "Not Found"}}},
        {version, {{200, kPodmanVersion}}},
        {"POST /v4.3.1/libpod/containers/web/update", {stall}}},
       {inspect, update, version, "POST /v4.3.1/libpod/containers/web/update"},
       "Prazo de 500ms esgotado na etapa atualizar (a atualização pode ou não ter sido aplicada)"},
      // Not renamed: the original is only started again.
      {"stop",
       recreateArgs,
       {{inspect, {record}}, {stop, {stall}}, {startOriginal, {ok}}},
       {inspect, stop, startOriginal},
       "Prazo de 500ms esgotado na etapa parar (container original restaurado)"},
      {"rename",
       recreateArgs,
       {{inspect, {record}},
        {stop, {ok}},
        {aside, {stall}},
        {probe, {{200, R"({"Id":"aaa","Name":"/web-old-aaa"})"}}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, probe, back, startOriginal},
       "Prazo de 500ms esgotado na etapa renomear (container original restaurado)"},
      {"create",
       recreateArgs,
       {{inspect, {record, gone}},
        {stop, {ok}},
        {aside, {ok}},
        {create, {stall}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, inspect, back, startOriginal},
       "Prazo de 500ms esgotado na etapa criar (container original restaurado)"},
      // The restore has a bound of its own, and says when it ran out.
      {"create, and the name's return",
       recreateArgs,
       {{inspect, {record, gone}}, {stop, {ok}}, {aside, {ok}}, {create, {stall}}, {back, {stall}}},
       {inspect, stop, aside, create, inspect, back},
       "Prazo de 500ms esgotado na etapa criar (falha ao restaurar o container original: prazo "
       "de 500ms esgotado; ele está como web-old-aaa)"},
      {"a refused create, and the original's start",
       recreateArgs,
       {{inspect, {record}},
        {stop, {ok}},
        {aside, {ok}},
        {create, {{400, R"({"message":"bad"})"}}},
        {back, {ok}},
        {startOriginal, {stall}}},
       {inspect, stop, aside, create, back, startOriginal},
       "Erro ao recriar container: bad (container original restaurado, mas falha ao iniciá-lo: "
       "prazo de 500ms esgotado)"},
      // Whether the new one runs is unknown: it goes, the original comes back.
      {"start",
       recreateArgs,
       {{inspect, {record}},
        {stop, {ok}},
        {aside, {ok}},
        {create, {made}},
        {start, {stall}},
        {removeNew, {ok}},
        {back, {ok}},
        {startOriginal, {ok}}},
       {inspect, stop, aside, create, start, removeNew, back, startOriginal},
       "Prazo de 500ms esgotado na etapa iniciar (container original restaurado)"},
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
  }
}

TEST(UpdateResourcesFaults, TheOriginalsRemovalHasABoundOfItsOwn) {
  using namespace std::chrono_literals;
  using namespace call;
  // The new one runs by the time the action's bound is spent: the removal
  // of the original still gets the restore's bound, then the action is done.
  FakeEngine engine({{inspect, {{200, kWebRecord}}},
                     {stop, {{204, ""}}},
                     {aside, {{204, ""}}},
                     {create, {{201, R"({"Id":"new"})"}}},
                     {start, {{204, ""}}},
                     {remove, {{0, "", false, true}}}});
  EnvGuard env;
  env.set("DOCKER_HOST", engine.dockerHost());
  testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  const CommandResponse r = updateWithin({{"workers", "8"}}, ResourceUpdateBounds{60s, 300ms});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
  const auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[Agent] Container original web-old-aaa não foi removido: prazo de 300ms esgotado");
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
