#include "update/version_compare.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"

namespace tarvok {
namespace {

// A signed decimal integer: optional '+' or '-', then one or more digits.
bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), isDigit);
}

// Anything that is not a plain integer counts as 0 ("", " 1", "1-rc1");
// integers beyond int64 saturate, so a huge component still sorts high.
int64_t componentValue(std::string_view s) {
  if (!isDecimalInteger(s)) return 0;
  if (std::optional<int64_t> value = parseInt64(s)) return *value;
  return s.front() == '-' ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
}

std::string_view withoutPrefix(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

}  // namespace

std::string canonicalVersion(std::string_view v) {
  if (v.empty()) return {};
  std::vector<std::string_view> parts = splitAll(withoutPrefix(v), '.');
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(i < parts.size() ? componentValue(parts[i]) : 0);
  }
  return out;
}

bool isNewerVersion(std::string_view a, std::string_view b) {
  a = withoutPrefix(a);
  b = withoutPrefix(b);
  std::vector<std::string_view> partsA = splitAll(a, '.');
  std::vector<std::string_view> partsB = splitAll(b, '.');
  // MAJOR.MINOR.PATCH only; anything after the third component is ignored.
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = i < partsA.size() ? componentValue(partsA[i]) : 0;
    int64_t y = i < partsB.size() ? componentValue(partsB[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace tarvok
