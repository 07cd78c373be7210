#include "update/self_update.h"

namespace tarvok {

Status applySelfUpdate(const std::string& /*downloadURL*/) {
  return Error{"not built"};
}

void updateAgentAction(const CommandRequest& cmd, CommandResponse& out) {
  out.Success = false;
  out.Error = "Ação '" + cmd.Action + "' não suportada";
}

}  // namespace tarvok
