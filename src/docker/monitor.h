#pragma once
#include "base/http_client.h"

namespace tarvok {

// The container health monitor task; returns at once unless switched on.
void containerMonitorLoop(HttpClient& client);

}  // namespace tarvok
