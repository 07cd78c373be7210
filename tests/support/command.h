#pragma once
// One command through the dispatcher, as the main loop runs it.

#include <map>
#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace tarvok::testing {

using CommandArgs = std::map<std::string, std::string>;

inline CommandResponse runCommand(const EngineClient& engine, const std::string& action,
                                  const std::string& target,
                                  std::optional<CommandArgs> args = std::nullopt,
                                  const std::string& id = "cmd-1") {
  CommandRequest cmd;
  cmd.CommandID = id;
  cmd.Action = action;
  cmd.Target = target;
  cmd.Args = std::move(args);
  return executeCommand(engine, cmd);
}

// The same with the engine that DOCKER_HOST names now, as the agent finds it
// at start.
inline CommandResponse runCommand(const std::string& action, const std::string& target,
                                  std::optional<CommandArgs> args = std::nullopt,
                                  const std::string& id = "cmd-1") {
  return runCommand(EngineClient::fromEnvironment(), action, target, std::move(args), id);
}

}  // namespace tarvok::testing
