#include "docker/resources.h"

namespace tarvok {

int64_t ramToBytes(std::string_view /*ram*/) {
  return 0;
}

void updateResourcesAction(const CommandRequest& cmd, CommandResponse& out) {
  out.Success = false;
  out.Error = "Ação '" + cmd.Action + "' não suportada";
}

}  // namespace tarvok
