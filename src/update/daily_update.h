#pragma once
#include "base/http_client.h"

namespace tarvok {

// The daily self-update task.
void dailyUpdateLoop(HttpClient& client);

}  // namespace tarvok
