#include "docker/monitor.h"

namespace tarvok {

// The monitor is not built yet: the task ends at once, as when switched off.
void containerMonitorLoop(HttpClient& /*client*/) {}

}  // namespace tarvok
