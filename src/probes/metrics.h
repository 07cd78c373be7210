#pragma once
#include "controlplane/records.h"

namespace tarvok {

// One sample of the host's load and resources; never fails.
DetailedMetrics collectDetailedMetrics();

}  // namespace tarvok
