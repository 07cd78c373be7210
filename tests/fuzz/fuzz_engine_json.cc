// The engine's JSON: the container list reply (both readers of it) and the
// loose JSON round trip used for inspect records.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json_reader.h"
#include "base/loose_json.h"
#include "engine/engine.h"
#include "fuzz_check.h"
#include "probes/metrics.h"

using namespace tarvok;

namespace {

// Whether the loose value holds what the reader itself reads as `plain`,
// each number's text reading back to the reader's number: an integer to the
// same integer, any other to the same double (one out of range is held by
// the reader as infinity or zero).
bool matchesReader(const Json& plain, const Json& loose) {
  if (plain.is_number()) {
    if (!isLooseNumber(loose)) return false;
    const std::string_view text = looseNumberText(loose);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (plain.is_number_unsigned()) {
      uint64_t u = 0;
      const auto res = std::from_chars(first, last, u);
      return res.ec == std::errc() && res.ptr == last && u == plain.get<uint64_t>();
    }
    if (plain.is_number_integer()) {
      int64_t i = 0;
      const auto res = std::from_chars(first, last, i);
      return res.ec == std::errc() && res.ptr == last && i == plain.get<int64_t>();
    }
    const double want = plain.get<double>();
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) return !std::isfinite(want) || want == 0;
    return res.ec == std::errc() && res.ptr == last && d == want &&
           std::signbit(d) == std::signbit(want);
  }
  if (plain.type() != loose.type()) return false;
  if (plain.is_array()) {
    if (plain.size() != loose.size()) return false;
    for (size_t i = 0; i < plain.size(); ++i) {
      if (!matchesReader(plain[i], loose[i])) return false;
    }
    return true;
  }
  if (plain.is_object()) {
    if (plain.size() != loose.size()) return false;
    for (auto it = plain.begin(); it != plain.end(); ++it) {
      auto other = loose.find(it.key());
      if (other == loose.end() || !matchesReader(it.value(), *other)) return false;
    }
    return true;
  }
  return plain == loose;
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
  }

  // The loose reader takes and refuses what the reader does.
  auto plain = parseJsonValue(body);
  auto parsed = parseLooseJson(body);
  FUZZ_CHECK(parsed.ok() == plain.ok());
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message == plain.error().message);
    return 0;
  }
  FUZZ_CHECK(matchesReader(*plain, *parsed));
  const std::string written = writeLooseJson(*parsed);
  auto reread = parseLooseJson(written);
  FUZZ_CHECK(reread.ok());
  // Writing is stable, and nothing is lost on the way: every number comes
  // back with its text, integers past a double's precision included.
  FUZZ_CHECK(writeLooseJson(*reread) == written);
  FUZZ_CHECK(sameValue(*parsed, *reread));
  FUZZ_CHECK(matchesReader(*plain, *reread));
  return 0;
}
