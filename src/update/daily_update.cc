#include "update/daily_update.h"

namespace tarvok {

// The daily schedule is not built yet: the task ends at once.
void dailyUpdateLoop(HttpClient& /*client*/) {}

}  // namespace tarvok
