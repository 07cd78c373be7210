#pragma once
#include <string_view>

namespace tarvok {

// True when version `a` is strictly newer than `b` (MAJOR.MINOR.PATCH,
// an optional leading lower-case "v"). Never fails.
bool isNewerVersion(std::string_view a, std::string_view b);

}  // namespace tarvok
