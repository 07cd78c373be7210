#include "commands/resources.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/loose_json.h"
#include "base/text.h"
#include "base/time_util.h"
#include "engine/engine.h"

namespace tarvok {
namespace {

// The limits a command asks for, each only when given.
struct Limits {
  std::optional<int64_t> nanoCPUs;
  std::optional<int64_t> memory;
};

void fail(CommandResponse& out, std::string error) {
  out.Success = false;
  out.Output.clear();
  out.Error = std::move(error);
}

// The engine's reason for refusing a request: the "message" of its error
// object, else the body's text.
std::string engineMessage(const EngineReply& reply) {
  if (auto parsed = parseJsonValue(reply.body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  const std::string_view text = trimSpace(reply.body);
  return text.empty() ? fmt::format("status HTTP {}", reply.status) : std::string(text);
}

// Why a request failed (no reply, or a refusal with status 400 and up), or
// nothing when it succeeded.
std::optional<std::string> failureOf(const Result<EngineReply>& reply) {
  if (!reply) return reply.error().message;
  if (reply->status >= 400) return engineMessage(*reply);
  return std::nullopt;
}

// The member `key` of `obj` when it holds an object; any other kind counts as
// absent.
Json* objectMember(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The keys of `obj` equal to `name` but for ASCII case.
std::vector<std::string> spellingsOf(const Json& obj, std::string_view name) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), name)) keys.push_back(it.key());
  }
  return keys;
}

// Sets one limit. The engine matches member names without regard to case
// and keeps the last one it reads, and its own inspect record spells
// "NanoCpus": left beside "NanoCPUs" (which sorts before it), it would undo
// the new limit. So every spelling of the name is replaced.
void setLimit(Json& obj, std::string_view name, int64_t value) {
  for (const auto& key : spellingsOf(obj, name)) obj.erase(key);
  obj[std::string(name)] = value;
}

void setLimits(Json& obj, const Limits& limits) {
  if (limits.nanoCPUs) setLimit(obj, "NanoCPUs", *limits.nanoCPUs);
  if (limits.memory) setLimit(obj, "Memory", *limits.memory);
}

// Whether a member's value is a number other than zero (as read, or as the
// agent set it).
bool isNonZeroNumber(const Json& value) {
  if (isLooseNumber(value)) {
    const std::string_view text = looseNumberText(value);
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size() && number != 0;
  }
  return value.is_number() && value.get<double>() != 0;
}

bool hasNonZero(const Json& obj, std::string_view name) {
  for (const auto& key : spellingsOf(obj, name)) {
    if (isNonZeroNumber(obj[key])) return true;
  }
  return false;
}

// What an engine writes in its inspect record in a form its own create
// refuses, put in the form it takes; every other member stays as read.
// - Podman names each limit of "Ulimits" by its kernel name
//   ("RLIMIT_NOFILE"), and its create knows only "nofile".
// - Podman reports a CPU count given as NanoCpus also as the CpuPeriod and
//   CpuQuota it made of it, and its create (like Docker's) refuses both
//   forms at once. The count the command sets wins; else the NanoCpus the
//   engine reported. The period and quota then go to 0, as an engine
//   reports them for a container limited by NanoCpus.
void fitForCreate(Json& hostConfig, const Limits& limits) {
  for (const auto& key : spellingsOf(hostConfig, "Ulimits")) {
    Json& ulimits = hostConfig[key];
    if (!ulimits.is_array()) continue;
    for (Json& limit : ulimits) {
      if (!limit.is_object()) continue;
      for (const auto& nameKey : spellingsOf(limit, "Name")) {
        Json& name = limit[nameKey];
        if (!name.is_string()) continue;
        const std::string& text = name.get_ref<const std::string&>();
        if (!text.starts_with("RLIMIT_") || text.size() == 7) continue;
        std::string shortName = text.substr(7);
        for (char& c : shortName)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        name = shortName;
      }
    }
  }
  const bool nanoCPUs = limits.nanoCPUs.has_value() || hasNonZero(hostConfig, "NanoCpus");
  if (nanoCPUs && (hasNonZero(hostConfig, "CpuPeriod") || hasNonZero(hostConfig, "CpuQuota"))) {
    setLimit(hostConfig, "CpuPeriod", 0);
    setLimit(hostConfig, "CpuQuota", 0);
  }
}

// The first "WORKERS=" entry of Env takes the new value; without one, the
// entry is appended. Other entries (other case, later duplicates, values that
// are not text) stay as they are.
void setWorkers(Json& config, const std::string& workers) {
  auto it = config.find("Env");
  Json env = it != config.end() && it->is_array() ? *it : Json::array();
  const std::string entry = "WORKERS=" + workers;
  bool replaced = false;
  for (auto& element : env) {
    if (element.is_string() && element.get_ref<const std::string&>().starts_with("WORKERS=")) {
      element = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) env.push_back(entry);
  config["Env"] = std::move(env);
}

// The create body: the members of Config with "HostConfig" beside them
// (left out when `hostConfig` is null).
std::string createBody(const Json& config, const Json* hostConfig) {
  Json payload = config;
  if (hostConfig != nullptr) payload["HostConfig"] = *hostConfig;
  return writeLooseJson(payload);
}

// An overall time limit that every engine call of one action shares.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) {
    const Clock::time_point now = Clock::now();
    // Saturates: a bound past the clock's range never passes.
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (bound <= std::chrono::milliseconds::zero()) {
      end_ = now;
    } else {
      end_ = bound >= room ? Clock::time_point::max() : now + bound;
    }
  }

  // Rounded up; zero or less once it has passed.
  std::chrono::milliseconds left() const {
    return std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
  }
  // A call given all that is left can end a little before the deadline
  // (the transfer's timer counts whole milliseconds): so close counts as
  // passed, and nothing more is sent.
  bool passed() const { return Clock::now() + kSlack >= end_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlack{5};
  Clock::time_point end_;
};

// One engine request with what is left of `deadline` as its time limit;
// nothing is sent once the deadline has passed.
Result<EngineReply> engineCall(const EngineClient& engine, const Deadline& deadline,
                               std::string_view method, const std::string& path,
                               std::optional<std::string> body = std::nullopt,
                               size_t bodyLimit = kEngineReplyLimit) {
  if (deadline.passed()) return Error{"prazo esgotado"};
  EngineRequest request;
  request.body = std::move(body);
  request.bodyLimit = bodyLimit;
  request.timeout = deadline.left();
  return engine.reply(method, path, std::move(request));
}

// The steps of the action, as its deadline error names them.
enum class Step { Inspect, Update, Stop, Rename, Create, Start };

const char* stepName(Step step) {
  switch (step) {
    case Step::Inspect:
      return "inspecionar";
    case Step::Update:
      return "atualizar";
    case Step::Stop:
      return "parar";
    case Step::Rename:
      return "renomear";
    case Step::Create:
      return "criar";
    case Step::Start:
      return "iniciar";
  }
  return "?";
}

void failAtDeadline(CommandResponse& out, const ResourceUpdateBounds& bounds, Step step,
                    std::string_view note) {
  fail(out, fmt::format("Prazo de {} esgotado na etapa {} ({})", formatDuration(bounds.total),
                        stepName(step), note));
}

// The member `key` of `obj` when it holds text, else empty.
std::string textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "Id" of a reply body, else empty.
std::string idOf(std::string_view body) {
  auto parsed = parseJsonValue(body);
  return parsed && parsed->is_object() ? textMember(*parsed, "Id") : std::string();
}

// Whether the engine has no such route: a 404 whose body is not an engine
// error object (Podman answers a route it lacks with a plain "Not Found"; an
// unknown container is an error object on both engines).
bool isMissingRoute(const EngineReply& reply) {
  if (reply.status != 404) return false;
  auto parsed = parseJsonValue(reply.body);
  return !(parsed && parsed->is_object());
}

std::string missingRouteError(std::string_view routes, const EngineReply& reply) {
  return fmt::format("Erro ao atualizar limites: o engine não oferece {} (HTTP 404: {})", routes,
                     engineMessage(reply));
}

// The body of Podman's own update route: the limits as the kernel takes them,
// a CPU count as a quota per period of 100 ms (as Podman's own --cpus makes
// it). A memory limit of 0 is left out: on the compatible route it changes
// nothing either.
std::string nativeUpdateBody(const Limits& limits) {
  constexpr int64_t kPeriodMicros = 100000;
  Json body = Json::object();
  if (limits.nanoCPUs) {
    Json cpu = Json::object();
    cpu["period"] = kPeriodMicros;
    cpu["quota"] = *limits.nanoCPUs / (1000000000 / kPeriodMicros);
    body["cpu"] = std::move(cpu);
  }
  if (limits.memory && *limits.memory != 0) {
    Json memory = Json::object();
    memory["limit"] = *limits.memory;
    body["memory"] = std::move(memory);
  }
  return writeLooseJson(body);
}

void updateInPlace(const EngineClient& engine, const CommandRequest& cmd, const std::string& ref,
                   const Limits& limits, const Deadline& deadline,
                   const ResourceUpdateBounds& bounds, CommandResponse& out) {
  const auto noReply = [&](const Result<EngineReply>& reply, std::string_view note) {
    if (deadline.passed()) {
      failAtDeadline(out, bounds, Step::Update, note);
    } else {
      fail(out, reply.error().message);
    }
  };
  Json payload = Json::object();
  setLimits(payload, limits);
  const std::string path = "/containers/" + ref + "/update";
  auto reply = engineCall(engine, deadline, "POST", path, writeLooseJson(payload));
  if (!reply) return noReply(reply, "a atualização pode ou não ter sido aplicada");
  if (isMissingRoute(*reply)) {
    // Podman's compatible API lacks the route (4.3 does); its own API has
    // one, served under a version prefix.
    auto version = engineCall(engine, deadline, "GET", "/version");
    if (!version) return noReply(version, "nada foi alterado");
    const EngineIdentity identity =
        version->status == 200 ? engineIdentityFromVersion(version->body) : EngineIdentity{};
    const std::string routes = "POST " + path;
    if (!identity.podman || identity.version.empty()) {
      fail(out, missingRouteError(routes, *reply));
      return;
    }
    const std::string nativePath =
        "/v" + escapeContainerRef(identity.version) + "/libpod/containers/" + ref + "/update";
    auto native = engineCall(engine, deadline, "POST", nativePath, nativeUpdateBody(limits));
    if (!native) return noReply(native, "a atualização pode ou não ter sido aplicada");
    if (isMissingRoute(*native)) {
      fail(out, missingRouteError(routes + " nem POST " + nativePath, *native));
      return;
    }
    reply = std::move(native);
  }
  // The engine's answer is the detail, whatever its status.
  out.Output = fmt::format("Limites atualizados: {}. Detalhes: {}", cmd.Target, reply->body);
}

// The container being recreated, as its inspect record describes it, and
// where it stands while the new one is made.
struct Original {
  std::string id;    // empty when the record has none
  std::string name;  // without the engine's leading "/"
  // The name it has while the new one is made under its own.
  std::string aside;
  bool running = false;
  enum class Renamed { No, Yes, Unknown } renamed = Renamed::No;

  // By ID, which a rename leaves alone; else by the name it has.
  std::string ref() const {
    return escapeContainerRef(!id.empty() ? id : renamed == Renamed::No ? name : aside);
  }
};

Original originalOf(Json& info, const std::string& target) {
  Original o;
  o.id = textMember(info, "Id");
  // The engine writes "/name"; a record without a name counts as the target's.
  o.name = textMember(info, "Name");
  if (o.name.starts_with('/')) o.name.erase(0, 1);
  if (o.name.empty()) o.name = target;
  o.aside = o.name + "-old";
  if (!o.id.empty()) o.aside += "-" + o.id.substr(0, 12);
  if (Json* state = objectMember(info, "State"); state != nullptr) {
    auto it = state->find("Running");
    o.running = it != state->end() && it->is_boolean() && it->get<bool>();
  }
  return o;
}

// The new container, once its create was sent.
struct NewContainer {
  bool maybe = false;  // the create may have made one
  std::string id;      // its ID, when the create answered with one
};

// Undoes a recreate that did not complete, within `bound`: removes the new
// container, gives the original its name back and starts it again if it was
// running. Returns the note for the error text.
std::string rollBack(const EngineClient& engine, Original& original, const std::string& newName,
                     const NewContainer& created, std::chrono::milliseconds bound) {
  const Deadline deadline(bound);
  const auto why = [&](const Result<EngineReply>& reply) {
    if (!reply && deadline.passed())
      return fmt::format("prazo de {} esgotado", formatDuration(bound));
    return failureOf(reply).value_or("");
  };
  const auto stillAside = [&](const std::string& what) {
    return fmt::format("falha ao restaurar o container original: {}; ele está como {}", what,
                       original.aside);
  };

  if (created.maybe) {
    // Whatever holds the name now, unless it is the original itself, is
    // what the create made.
    std::string newId = created.id;
    bool found = !newId.empty();
    if (!found) {
      auto probe = engineCall(engine, deadline, "GET", "/containers/" + newName + "/json",
                              std::nullopt, kInspectReplyLimit);
      if (!probe) return stillAside(why(probe));
      found = probe->status == 200;
      newId = idOf(probe->body);
      if (!newId.empty() && newId == original.id) found = false;
    }
    if (found) {
      const std::string ref = newId.empty() ? newName : escapeContainerRef(newId);
      auto removed = engineCall(engine, deadline, "DELETE", "/containers/" + ref + "?force=true");
      if (failureOf(removed) && !(removed && removed->status == 404)) {
        return stillAside("o container novo não foi removido: " + why(removed));
      }
    }
  }

  if (original.renamed == Original::Renamed::Unknown) {
    // The rename got no answer: the name the original has now tells.
    const std::string ref = escapeContainerRef(!original.id.empty() ? original.id : original.aside);
    auto probe = engineCall(engine, deadline, "GET", "/containers/" + ref + "/json", std::nullopt,
                            kInspectReplyLimit);
    if (!probe) return stillAside(why(probe));
    std::string name;
    if (auto seen = parseJsonValue(probe->body);
        probe->status == 200 && seen && seen->is_object()) {
      name = textMember(*seen, "Name");
    }
    original.renamed =
        name == "/" + original.aside ? Original::Renamed::Yes : Original::Renamed::No;
  }
  if (original.renamed == Original::Renamed::Yes) {
    auto renamed = engineCall(
        engine, deadline, "POST",
        "/containers/" + original.ref() + "/rename?name=" + escapeContainerRef(original.name));
    if (failureOf(renamed)) return stillAside(why(renamed));
    original.renamed = Original::Renamed::No;
  }
  if (original.running) {
    auto started = engineCall(engine, deadline, "POST", "/containers/" + original.ref() + "/start");
    if (failureOf(started)) {
      return "container original restaurado, mas falha ao iniciá-lo: " + why(started);
    }
  }
  return "container original restaurado";
}

// Recreates the container with the new WORKERS entry and limits without ever
// removing the original first: it is stopped and renamed aside, the new one
// is made under the name and started, and only then is the original
// removed. Any failure on the way removes what was made and puts the
// original back, so that whatever the engine answers, the original (or the
// new one, running) is there at the end.
void recreate(const EngineClient& engine, const CommandRequest& cmd, const std::string& ref,
              const std::string& workers, const Limits& limits, Json& info, Json& config,
              const Deadline& deadline, const ResourceUpdateBounds& bounds, CommandResponse& out) {
  setWorkers(config, workers);
  // A record with Config but no HostConfig object (the engine always writes
  // one) gets a HostConfig holding only the given limits, empty without any.
  Json* hostConfig = objectMember(info, "HostConfig");
  Json newHostConfig = hostConfig != nullptr ? *hostConfig : Json::object();
  setLimits(newHostConfig, limits);
  fitForCreate(newHostConfig, limits);

  Original original = originalOf(info, cmd.Target);
  NewContainer created;
  const auto undo = [&] { return rollBack(engine, original, ref, created, bounds.restore); };
  // Past the deadline the action stops where it is and undoes what it did.
  const auto stopAt = [&](Step step) { failAtDeadline(out, bounds, step, undo()); };

  logf("[Agent] Recriando container {} para aplicar nova env WORKERS...", cmd.Target);
  // Its result does not matter: an original still running is removed by
  // force once the new one runs.
  (void)engineCall(engine, deadline, "POST", "/containers/" + ref + "/stop");
  if (deadline.passed()) return stopAt(Step::Stop);

  auto renamed = engineCall(
      engine, deadline, "POST",
      "/containers/" + original.ref() + "/rename?name=" + escapeContainerRef(original.aside));
  if (auto failure = failureOf(renamed)) {
    // A refusal left the name where it was; without a reply, who knows.
    original.renamed = renamed ? Original::Renamed::No : Original::Renamed::Unknown;
    if (!renamed && deadline.passed()) return stopAt(Step::Rename);
    fail(out, fmt::format("Erro ao recriar container: {} ({})", *failure, undo()));
    return;
  }
  original.renamed = Original::Renamed::Yes;

  auto made = engineCall(engine, deadline, "POST", "/containers/create?name=" + ref,
                         createBody(config, &newHostConfig));
  if (!made) {
    created.maybe = true;
    if (deadline.passed()) return stopAt(Step::Create);
  }
  if (auto failure = failureOf(made)) {
    fail(out, fmt::format("Erro ao recriar container: {} ({})", *failure, undo()));
    return;
  }
  created.maybe = true;
  created.id = idOf(made->body);
  const std::string newRef = created.id.empty() ? ref : escapeContainerRef(created.id);

  auto started = engineCall(engine, deadline, "POST", "/containers/" + newRef + "/start");
  if (!started && deadline.passed()) return stopAt(Step::Start);
  if (auto failure = failureOf(started)) {
    fail(out, fmt::format("Erro ao iniciar container recriado: {} ({})", *failure, undo()));
    return;
  }

  // The new container runs. The original goes, within a bound of its own
  // (the action's may be spent); should that fail, it stays aside, stopped.
  const Deadline cleanup(bounds.restore);
  auto removed =
      engineCall(engine, cleanup, "DELETE", "/containers/" + original.ref() + "?force=true");
  if (auto failure = failureOf(removed)) {
    logf("[Agent] Container original {} não foi removido: {}", original.aside,
         !removed && cleanup.passed()
             ? fmt::format("prazo de {} esgotado", formatDuration(bounds.restore))
             : *failure);
  }
  out.Output = fmt::format("Container {} recriado com sucesso com novos limites. Detalhes: {}",
                           cmd.Target, made->body);
}

}  // namespace

int64_t ramToBytes(std::string_view ram) {
  std::string text(trimSpace(ram));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view number = text;
  int64_t unit = 1;
  if (number.ends_with('m')) {
    unit = int64_t{1} << 20;
    number.remove_suffix(1);
  } else if (number.ends_with('g')) {
    unit = int64_t{1} << 30;
    number.remove_suffix(1);
  }
  const std::optional<int64_t> count = parseInt64(number);
  int64_t bytes = 0;
  // A count that does not fit reads as 0, like any other unreadable text.
  if (!count || __builtin_mul_overflow(*count, unit, &bytes)) return 0;
  return bytes;
}

std::optional<int64_t> nanoCPUsFromText(std::string_view cpus) {
  std::string_view text = cpus;
  // from_chars takes no leading '+'.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value > 0)) return std::nullopt;
  // A product of 2^63 or more (infinity included) does not fit: that is bad
  // input, so no CPU limit is sent.
  const double nano = value * 1e9;
  if (!(nano < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(nano);
}

void updateResourcesAction(const EngineClient& engine, const CommandRequest& cmd,
                           CommandResponse& out) {
  updateResourcesWithin(engine, cmd, out, ResourceUpdateBounds{});
}

void updateResourcesWithin(const EngineClient& engine, const CommandRequest& cmd,
                           CommandResponse& out, const ResourceUpdateBounds& bounds) {
  const Deadline deadline(bounds.total);
  const std::string workers = cmd.arg("workers");
  Limits limits;
  limits.nanoCPUs = nanoCPUsFromText(cmd.arg("cpus"));
  const std::string ramLimit = cmd.arg("ram_limit");
  if (!ramLimit.empty()) limits.memory = ramToBytes(ramLimit);
  const std::string ref = escapeContainerRef(cmd.Target);

  auto inspected = engineCall(engine, deadline, "GET", "/containers/" + ref + "/json", std::nullopt,
                              kInspectReplyLimit);
  if (!inspected) {
    if (deadline.passed()) {
      failAtDeadline(out, bounds, Step::Inspect, "nada foi alterado");
    } else {
      fail(out, fmt::format("Erro ao inspecionar container: {}", inspected.error().message));
    }
    return;
  }
  // Whatever came back is read, an engine error object too; a body that is
  // not a JSON object counts as an empty one.
  auto parsed = parseLooseJson(inspected->body);
  Json info = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();

  Json* config = objectMember(info, "Config");
  if (workers.empty() || config == nullptr) {
    updateInPlace(engine, cmd, ref, limits, deadline, bounds, out);
    return;
  }
  recreate(engine, cmd, ref, workers, limits, info, *config, deadline, bounds, out);
}

}  // namespace tarvok
