#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/log.h"
#include "commands/caddy_relay.h"
#include "commands/resources.h"
#include "engine/container_logs.h"
#include "engine/engine.h"
#include "update/self_update.h"

namespace tarvok {
namespace {

// What a handler works with. `beforeExit` must run before an action ends
// the process (a self-update that took over).
struct CommandRun {
  const EngineClient& engine;
  const CommandRequest& cmd;
  const std::function<void()>& beforeExit;
  const CommandPolicy& policy;
};

// A handler fills the response (already holding the command ID and Success
// true): Output on success, or Success false with Error.
using CommandHandler = void (*)(const CommandRun& run, CommandResponse& out);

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

// Only the end of a huge log is kept, within a bound on its JSON too (see
// LogTail).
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
    Action{"logs",
           [](const CommandRun& r, CommandResponse& out) { logsAction(r.engine, r.cmd, out); }},
    Action{"start",
           [](const CommandRun& r, CommandResponse& out) { startAction(r.engine, r.cmd, out); }},
    Action{"stop",
           [](const CommandRun& r, CommandResponse& out) { stopAction(r.engine, r.cmd, out); }},
    Action{"restart",
           [](const CommandRun& r, CommandResponse& out) { restartAction(r.engine, r.cmd, out); }},
    Action{"update_resources",
           [](const CommandRun& r, CommandResponse& out) {
             updateResourcesAction(r.engine, r.cmd, out);
           }},
    // These two do not talk to the engine.
    Action{"caddy_api_request",
           [](const CommandRun& r, CommandResponse& out) {
             caddyAPIRequestAction(r.cmd, out, r.policy);
           }},
    Action{"update_agent",
           [](const CommandRun& r, CommandResponse& out) {
             updateAgentAction(r.cmd, out, r.beforeExit);
           }},
};

// The handler of `action`, matched exactly and with case, or nullptr.
CommandHandler findCommandHandler(std::string_view action) {
  for (const auto& a : kActions) {
    if (a.name == action) return a.handler;
  }
  return nullptr;
}

// Arguments shown by value in the audit line; any other (a relayed body,
// whatever an unknown argument holds) only by its length.
bool isPlainArgument(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPlain{
      "method", "path", "cpus", "ram_limit", "workers", "latest_version", "sha256"};
  return std::find(kPlain.begin(), kPlain.end(), name) != kPlain.end();
}

// A value as one word of the line: quoted, with quotes, backslashes and
// control bytes escaped, when it is empty or holds anything but plain
// characters, so that nothing a command carries can end the line or fake a
// field.
std::string auditValue(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The audit line of a command that has run: who asked what of which
// target, how it ended and how long it took, then its arguments by name.
std::string auditLine(const CommandRequest& cmd, bool success,
                      std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string line = fmt::format(
      "[Agent] Command {} done: action={} target={} outcome={} "
      "duration={}ms",
      auditValue(cmd.CommandID), auditValue(cmd.Action), auditValue(cmd.Target),
      success ? "ok" : "error", ms);
  if (cmd.Args) {
    for (const auto& [name, value] : *cmd.Args) {
      if (isPlainArgument(name)) {
        line += fmt::format(" {}={}", auditValue(name), auditValue(value));
      } else if (name == "download_url") {
        line += fmt::format(" {}={}", name, auditValue(redactURL(value)));
      } else {
        line += fmt::format(" {}={} bytes", auditValue(name), value.size());
      }
    }
  }
  return line;
}

}  // namespace

CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd) {
  return executeCommand(engine, cmd, CommandPolicy{});
}

CommandResponse executeCommand(const EngineClient& engine, const CommandRequest& cmd,
                               const CommandPolicy& policy) {
  const auto start = std::chrono::steady_clock::now();
  CommandResponse out;
  out.CommandID = cmd.CommandID;
  out.Success = true;
  logf("[Agent] Action: {} Target: {}", cmd.Action, cmd.Target);
  // A self-update that took over ends the process: its line goes first.
  const std::function<void()> beforeExit = [&cmd, start] {
    logf("{}", auditLine(cmd, true, std::chrono::steady_clock::now() - start));
  };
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
    handler(CommandRun{engine, cmd, beforeExit, policy}, out);
  }
  logf("{}", auditLine(cmd, out.Success, std::chrono::steady_clock::now() - start));
  return out;
}

}  // namespace tarvok
