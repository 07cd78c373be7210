#include "probes/metrics.h"

#include <chrono>

#include "base/time_util.h"
#include "probes/inventory.h"

namespace tarvok {

// Until the sampler lands, a sample holds what it would hold with every
// metrics source unreadable: host name, kernel fallback and the time.
DetailedMetrics collectDetailedMetrics() {
  DetailedMetrics m;
  m.AgentID = getHostname();
  m.KernelVersion = "unknown";
  m.Timestamp = formatRFC3339Local(std::chrono::system_clock::now());
  return m;
}

}  // namespace tarvok
