#pragma once
// The "caddy_api_request" action: one request relayed to the web server's
// admin API (localhost:2019, or where AGENT_CADDY_ADMIN says), its reply
// handed back. A listener not owned by root or AGENT_CADDY_USER gets nothing.

#include "commands/policy.h"
#include "controlplane/records.h"

namespace tarvok {

// Fills `out` (already holding the command ID and Success true). Under a
// path policy (AGENT_CADDY_PATHS) the path the request sends must be one it
// allows, and the admin API's redirects are followed only to such paths of
// its own; another is refused, and nothing is sent there.
void caddyAPIRequestAction(const CommandRequest& cmd, CommandResponse& out,
                           const CommandPolicy& policy);

}  // namespace tarvok
