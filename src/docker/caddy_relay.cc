/*
 * Answers a command as failed, with an error text quoting its action.
 */
#include "docker/caddy_relay.h"

namespace tarvok {

void caddyAPIRequestAction(const CommandRequest& cmd, CommandResponse& out) {
  out.Success = false;
  out.Error = "Ação '" + cmd.Action + "' não suportada";
}

}  // namespace tarvok
