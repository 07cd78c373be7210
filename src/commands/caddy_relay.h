#pragma once
// The "caddy_api_request" action: one request relayed to the web server's
// admin API (localhost:2019, or where AGENT_CADDY_ADMIN says), its reply
// handed back. A listener not owned by root or AGENT_CADDY_USER gets nothing.

#include "controlplane/records.h"

namespace tarvok {

// Fills `out` (already holding the command ID and Success true).
void caddyAPIRequestAction(const CommandRequest& cmd, CommandResponse& out);

}  // namespace tarvok
