// The engine's JSON: the container list reply (both readers of it) and the
// loose JSON round trip used for inspect records.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/loose_json.h"
#include "docker/engine.h"
#include "fuzz_check.h"
#include "probes/metrics.h"

using namespace tarvok;

namespace {

// Whether the tree holds a number the writer cannot keep (infinity reads
// back as 0).
bool hasNonFinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (hasNonFinite(e)) return true;
    }
  }
  return false;
}

// Equality with object members in any order (the writer sorts them).
bool sameValue(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const int64_t count = countContainersInReply(body);
  FUZZ_CHECK(count >= 0);
  if (auto list = containerListFromReply(body)) {
    FUZZ_CHECK(static_cast<int64_t>(list->size()) == count);
    for (const Json& c : *list) FUZZ_CHECK(c.is_object());
  }

  auto parsed = parseLooseJson(body);
  if (!parsed) return 0;
  const std::string written = writeLooseJson(*parsed);
  auto reread = parseLooseJson(written);
  FUZZ_CHECK(reread.ok());
  // Writing is stable, and without infinities nothing is lost on the way.
  FUZZ_CHECK(writeLooseJson(*reread) == written);
  if (!hasNonFinite(*parsed)) FUZZ_CHECK(sameValue(*parsed, *reread));
  return 0;
}
