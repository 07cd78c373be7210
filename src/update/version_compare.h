#pragma once
#include <string>
#include <string_view>

namespace tarvok {

// True when version `a` is strictly newer than `b` (MAJOR.MINOR.PATCH,
// an optional leading lower-case "v"). Never fails.
bool isNewerVersion(std::string_view a, std::string_view b);

// `v` as the comparison reads it, written MAJOR.MINOR.PATCH ("v1.3" gives
// "1.3.0"); empty for an empty text. Two versions neither of which is newer
// have the same form.
std::string canonicalVersion(std::string_view v);

}  // namespace tarvok
