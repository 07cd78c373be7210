#pragma once
// One command through the dispatcher, as the main loop runs it.

#include <map>
#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace tarvok::testing {

using CommandArgs = std::map<std::string, std::string>;

inline CommandResponse runCommand(const std::string& action, const std::string& target,
                                  std::optional<CommandArgs> args = std::nullopt,
                                  const std::string& id = "cmd-1") {
  CommandRequest cmd;
  cmd.CommandID = id;
  cmd.Action = action;
  cmd.Target = target;
  cmd.Args = std::move(args);
  return executeCommand(cmd);
}

}  // namespace tarvok::testing
