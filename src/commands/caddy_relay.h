#pragma once
// The "caddy_api_request" action: one request relayed to the web server's
// admin API on localhost:2019, its reply handed back.

#include "controlplane/records.h"

namespace tarvok {

// Fills `out` (already holding the command ID and Success true).
void caddyAPIRequestAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
