#include "docker/resources.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/loose_json.h"
#include "base/text.h"
#include "docker/engine.h"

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

void updateInPlace(const CommandRequest& cmd, const std::string& ref, const Limits& limits,
                   CommandResponse& out) {
  Json payload = Json::object();
  setLimits(payload, limits);
  auto reply = dockerSocketHTTP("POST", "/containers/" + ref + "/update", writeLooseJson(payload));
  if (!reply) {
    fail(out, reply.error().message);
    return;
  }
  // The engine's answer is the detail, whatever its status.
  out.Output = fmt::format("Limites atualizados: {}. Detalhes: {}", cmd.Target, *reply);
}

// What a recreate needs to put the container back when the new one cannot
// be created.
struct Original {
  std::string name;
  Json config;
  std::optional<Json> hostConfig;
  bool running = false;
};

// Recreates the original container after a failed create (its stop and
// removal have gone through, as far as the engine carried them out) and
// starts it again when it was running. Returns the note for the error text.
std::string restoreOriginal(const Original& original) {
  const std::string ref = escapeContainerRef(original.name);
  // A container still known under the name is the original itself: its
  // removal did not happen (and the create failed on the name). It stays.
  auto probe = dockerSocketRequest("GET", "/containers/" + ref + "/json");
  if (!probe || probe->status != 200) {
    auto created = dockerSocketRequest(
        "POST", "/containers/create?name=" + ref,
        createBody(original.config, original.hostConfig ? &*original.hostConfig : nullptr));
    if (auto failure = failureOf(created)) {
      return fmt::format("falha ao restaurar o container original: {}", *failure);
    }
  }
  if (original.running) {
    auto started = dockerSocketRequest("POST", "/containers/" + ref + "/start");
    if (auto failure = failureOf(started)) {
      return fmt::format("container original restaurado, mas falha ao iniciá-lo: {}", *failure);
    }
  }
  return "container original restaurado";
}

void recreate(const CommandRequest& cmd, const std::string& ref, const std::string& workers,
              const Limits& limits, Json& info, Json& config, CommandResponse& out) {
  Original original;
  original.config = config;
  Json* hostConfig = objectMember(info, "HostConfig");
  if (hostConfig != nullptr) original.hostConfig = *hostConfig;
  if (Json* state = objectMember(info, "State"); state != nullptr) {
    auto running = state->find("Running");
    original.running = running != state->end() && running->is_boolean() && running->get<bool>();
  }
  // The engine writes "/name"; a record without a name is put back under
  // the target.
  original.name = cmd.Target;
  if (auto name = info.find("Name"); name != info.end() && name->is_string()) {
    std::string_view n = name->get_ref<const std::string&>();
    if (n.starts_with('/')) n.remove_prefix(1);
    if (!n.empty()) original.name = std::string(n);
  }

  setWorkers(config, workers);
  // A record with Config but no HostConfig object (the engine always writes
  // one) gets a HostConfig holding only the given limits, empty without any.
  Json newHostConfig = hostConfig != nullptr ? *hostConfig : Json::object();
  setLimits(newHostConfig, limits);

  logf("[Agent] Recriando container {} para aplicar nova env WORKERS...", cmd.Target);
  // Neither result matters: a container that did not go away makes the
  // create fail on its name.
  (void)dockerSocketHTTP("POST", "/containers/" + ref + "/stop");
  (void)dockerSocketHTTP("DELETE", "/containers/" + ref);

  auto created = dockerSocketRequest("POST", "/containers/create?name=" + ref,
                                     createBody(config, &newHostConfig));
  if (auto failure = failureOf(created)) {
    const std::string note = restoreOriginal(original);
    fail(out, fmt::format("Erro ao recriar container: {} ({})", *failure, note));
    return;
  }
  auto started = dockerSocketRequest("POST", "/containers/" + ref + "/start");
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

void updateResourcesAction(const CommandRequest& cmd, CommandResponse& out) {
  const std::string workers = cmd.arg("workers");
  Limits limits;
  limits.nanoCPUs = nanoCPUsFromText(cmd.arg("cpus"));
  const std::string ramLimit = cmd.arg("ram_limit");
  if (!ramLimit.empty()) limits.memory = ramToBytes(ramLimit);
  const std::string ref = escapeContainerRef(cmd.Target);

  auto inspected = dockerSocketHTTP("GET", "/containers/" + ref + "/json");
  if (!inspected) {
    fail(out, fmt::format("Erro ao inspecionar container: {}", inspected.error().message));
    return;
  }
  // Whatever came back is read, an engine error object too; a body that is
  // not a JSON object counts as an empty one.
  auto parsed = parseLooseJson(*inspected);
  Json info = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();

  Json* config = objectMember(info, "Config");
  if (workers.empty() || config == nullptr) {
    updateInPlace(cmd, ref, limits, out);
    return;
  }
  recreate(cmd, ref, workers, limits, info, *config, out);
}

}  // namespace tarvok
