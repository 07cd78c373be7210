#pragma once
#include <string>
#include <vector>

namespace tarvok {

// The names of what the host offers, in fixed order; may be empty.
std::vector<std::string> getCapabilities();

}  // namespace tarvok
