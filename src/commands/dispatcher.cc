#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "base/log.h"
#include "commands/caddy_relay.h"
#include "commands/resources.h"
#include "engine/container_logs.h"
#include "engine/engine.h"
#include "update/self_update.h"

namespace tarvok {
namespace {

// A handler fills the response (already holding the command ID and Success
// true): Output on success, or Success false with Error.
using CommandHandler = void (*)(const EngineClient& engine, const CommandRequest& cmd,
                                CommandResponse& out);

// One engine request for the command's target; the engine's reply body,
// whatever its status, is the output.
void containerAction(const EngineClient& engine, const char* method, const std::string& path,
                     CommandResponse& out) {
  auto body = engine.body(method, path);
  if (!body) {
    out.Success = false;
    out.Error = body.error().message;
    return;
  }
  out.Output = std::move(*body);
}

std::string containerPath(const CommandRequest& cmd, std::string_view rest) {
  return "/containers/" + escapeContainerRef(cmd.Target) + std::string(rest);
}

// Only the end of a huge log is kept (see LogTail).
void logsAction(const EngineClient& engine, const CommandRequest& cmd, CommandResponse& out) {
  auto logs = readContainerLogs(engine, cmd.Target);
  if (!logs) {
    out.Success = false;
    out.Error = logs.error().message;
    return;
  }
  out.Output = std::move(*logs);
}
void startAction(const EngineClient& engine, const CommandRequest& cmd, CommandResponse& out) {
  containerAction(engine, "POST", containerPath(cmd, "/start"), out);
}
void stopAction(const EngineClient& engine, const CommandRequest& cmd, CommandResponse& out) {
  containerAction(engine, "POST", containerPath(cmd, "/stop"), out);
}
void restartAction(const EngineClient& engine, const CommandRequest& cmd, CommandResponse& out) {
  containerAction(engine, "POST", containerPath(cmd, "/restart"), out);
}

struct Action {
  std::string_view name;
  CommandHandler handler;
};

constexpr std::array kActions{
    Action{"logs", logsAction},
    Action{"start", startAction},
    Action{"stop", stopAction},
    Action{"restart", restartAction},
    Action{"update_resources", updateResourcesAction},
    // These two do not talk to the engine.
    Action{"caddy_api_request", [](const EngineClient&, const CommandRequest& cmd,
                                   CommandResponse& out) { caddyAPIRequestAction(cmd, out); }},
    Action{"update_agent", [](const EngineClient&, const CommandRequest& cmd,
                              CommandResponse& out) { updateAgentAction(cmd, out); }},
};

// The handler of `action`, matched exactly and with case, or nullptr.
CommandHandler findCommandHandler(std::string_view action) {
  for (const auto& a : kActions) {
    if (a.name == action) return a.handler;
  }
  return nullptr;
}

}  // namespace

CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd) {
  return executeCommand(engine, cmd, CommandPolicy{});
}

CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd,
                               const CommandPolicy& policy) {
  CommandResponse out;
  out.CommandID = cmd.CommandID;
  out.Success = true;
  logf("[Agent] Action: {} Target: {}", cmd.Action, cmd.Target);
  const CommandHandler handler = findCommandHandler(cmd.Action);
  if (handler == nullptr) {
    out.Success = false;
    out.Error = fmt::format("Ação '{}' não suportada", cmd.Action);
  } else if (!policy.allowsAction(cmd.Action)) {
    out.Success = false;
    out.Error = fmt::format("Ação '{}' não permitida neste host", cmd.Action);
  } else if (cmd.Action == "caddy_api_request" && !policy.allowsCaddyPath(cmd.arg("path"))) {
    out.Success = false;
    out.Error = fmt::format("Caminho '{}' não permitido neste host", cmd.arg("path"));
  } else {
    handler(engine, cmd, out);
  }
  return out;
}

}  // namespace tarvok
