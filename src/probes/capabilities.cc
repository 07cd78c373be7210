#include "probes/capabilities.h"

namespace tarvok {

// Detection lands later; until then the host offers nothing.
std::vector<std::string> getCapabilities() {
  return {};
}

}  // namespace tarvok
