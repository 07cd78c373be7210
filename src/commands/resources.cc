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

// Sets one limit. The engine matches member names without regard to case
// and keeps the last one it reads, and its own inspect record spells
// "NanoCpus": left beside "NanoCPUs" (which sorts before it), it would undo
// the new limit. So every spelling of the name is replaced.
void setLimit(Json& obj, std::string_view name, int64_t value) {
  std::vector<std::string> spellings;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), name)) spellings.push_back(it.key());
  }
  for (const auto& key : spellings) obj.erase(key);
  obj[std::string(name)] = value;
}

void setLimits(Json& obj, const Limits& limits) {
  if (limits.nanoCPUs) setLimit(obj, "NanoCPUs", *limits.nanoCPUs);
  if (limits.memory) setLimit(obj, "Memory", *limits.memory);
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
enum class Step { Inspect, Update, Stop, Remove, Create, Start };

const char* stepName(Step step) {
  switch (step) {
    case Step::Inspect:
      return "inspecionar";
    case Step::Update:
      return "atualizar";
    case Step::Stop:
      return "parar";
    case Step::Remove:
      return "remover";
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

void updateInPlace(const EngineClient& engine, const CommandRequest& cmd, const std::string& ref,
                   const Limits& limits, const Deadline& deadline,
                   const ResourceUpdateBounds& bounds, CommandResponse& out) {
  Json payload = Json::object();
  setLimits(payload, limits);
  auto reply = engineCall(engine, deadline, "POST", "/containers/" + ref + "/update",
                          writeLooseJson(payload));
  if (!reply) {
    if (deadline.passed()) {
      failAtDeadline(out, bounds, Step::Update, "a atualização pode ou não ter sido aplicada");
    } else {
      fail(out, reply.error().message);
    }
    return;
  }
  // The engine's answer is the detail, whatever its status.
  out.Output = fmt::format("Limites atualizados: {}. Detalhes: {}", cmd.Target, reply->body);
}

// The member `key` of `obj` when it holds text, else empty.
std::string textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Puts the container of the inspect record `record` (the reply's bytes, as
// received) back after a failed recreate, and starts it again when it was
// running; all within `bound`. Returns the note for the error text.
std::string restoreOriginal(const EngineClient& engine, const std::string& record,
                            const std::string& target, std::chrono::milliseconds bound) {
  const Deadline deadline(bound);
  auto parsed = parseLooseJson(record);
  Json info = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  Json empty = Json::object();
  Json* config = objectMember(info, "Config");
  Json* hostConfig = objectMember(info, "HostConfig");
  bool running = false;
  if (Json* state = objectMember(info, "State"); state != nullptr) {
    auto it = state->find("Running");
    running = it != state->end() && it->is_boolean() && it->get<bool>();
  }
  // The engine writes "/name"; a record without a name is put back under
  // the target.
  std::string name = textMember(info, "Name");
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = target;
  const std::string id = textMember(info, "Id");
  const std::string ref = escapeContainerRef(name);

  const auto why = [&](const Result<EngineReply>& reply) {
    if (!reply && deadline.passed())
      return fmt::format("prazo de {} esgotado", formatDuration(bound));
    return failureOf(reply).value_or("");
  };

  auto probe = engineCall(engine, deadline, "GET", "/containers/" + ref + "/json", std::nullopt,
                          kInspectReplyLimit);
  if (!probe && deadline.passed()) {
    return "falha ao restaurar o container original: " + why(probe);
  }
  if (probe && probe->status == 200) {
    // A container still known under the name is the original itself (its
    // removal did not happen, and the create failed on the name), unless its
    // ID says it is another one, which is left alone.
    std::string probeId;
    if (auto seen = parseJsonValue(probe->body); seen && seen->is_object()) {
      probeId = textMember(*seen, "Id");
    }
    if (!id.empty() && !probeId.empty() && probeId != id) {
      return fmt::format(
          "falha ao restaurar o container original: o nome {} pertence a outro "
          "container ({})",
          name, probeId);
    }
  } else {
    auto created = engineCall(engine, deadline, "POST", "/containers/create?name=" + ref,
                              createBody(config != nullptr ? *config : empty, hostConfig));
    if (failureOf(created)) return "falha ao restaurar o container original: " + why(created);
  }
  if (running) {
    auto started = engineCall(engine, deadline, "POST", "/containers/" + ref + "/start");
    if (failureOf(started)) {
      return "container original restaurado, mas falha ao iniciá-lo: " + why(started);
    }
  }
  return "container original restaurado";
}

void recreate(const EngineClient& engine, const CommandRequest& cmd, const std::string& ref,
              const std::string& workers, const Limits& limits, const std::string& record,
              Json& info, Json& config, const Deadline& deadline,
              const ResourceUpdateBounds& bounds, CommandResponse& out) {
  setWorkers(config, workers);
  // A record with Config but no HostConfig object (the engine always writes
  // one) gets a HostConfig holding only the given limits, empty without any.
  Json* hostConfig = objectMember(info, "HostConfig");
  Json newHostConfig = hostConfig != nullptr ? *hostConfig : Json::object();
  setLimits(newHostConfig, limits);

  // Past the deadline the action stops where it is; a container it may have
  // taken down already is put back.
  const auto stopAt = [&](Step step) {
    failAtDeadline(out, bounds, step, restoreOriginal(engine, record, cmd.Target, bounds.restore));
  };

  logf("[Agent] Recriando container {} para aplicar nova env WORKERS...", cmd.Target);
  // Neither result matters: a container that did not go away makes the
  // create fail on its name.
  (void)engineCall(engine, deadline, "POST", "/containers/" + ref + "/stop");
  if (deadline.passed()) return stopAt(Step::Stop);
  (void)engineCall(engine, deadline, "DELETE", "/containers/" + ref);
  if (deadline.passed()) return stopAt(Step::Remove);

  auto created = engineCall(engine, deadline, "POST", "/containers/create?name=" + ref,
                            createBody(config, &newHostConfig));
  if (!created && deadline.passed()) return stopAt(Step::Create);
  if (auto failure = failureOf(created)) {
    const std::string note = restoreOriginal(engine, record, cmd.Target, bounds.restore);
    fail(out, fmt::format("Erro ao recriar container: {} ({})", *failure, note));
    return;
  }
  auto started = engineCall(engine, deadline, "POST", "/containers/" + ref + "/start");
  if (!started && deadline.passed()) {
    // The new container stands in the original's place; only whether it
    // runs is unknown.
    failAtDeadline(out, bounds, Step::Start,
                   "container recriado, sem confirmação de que iniciou; o original não foi "
                   "restaurado");
    return;
  }
  if (auto failure = failureOf(started)) {
    fail(out, fmt::format("Erro ao iniciar container recriado: {}", *failure));
    return;
  }
  out.Output = fmt::format("Container {} recriado com sucesso com novos limites. Detalhes: {}",
                           cmd.Target, created->body);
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
  recreate(engine, cmd, ref, workers, limits, inspected->body, info, *config, deadline, bounds,
           out);
}

}  // namespace tarvok
