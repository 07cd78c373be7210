#include "docker/dispatcher.h"

#include <fmt/format.h>

namespace tarvok {

// No action is supported yet: each is answered as unsupported.
CommandResponse executeCommand(const CommandRequest& cmd) {
  CommandResponse r;
  r.CommandID = cmd.CommandID;
  r.Success = false;
  r.Error = fmt::format("Ação '{}' não suportada", cmd.Action);
  return r;
}

}  // namespace tarvok
