// The /proc and /sys readers and the text helpers under them. Every parser
// reads the whole input; scanPattern takes its pattern from the first line.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "probes/capabilities.h"
#include "probes/inventory.h"
#include "probes/metrics.h"

using namespace tarvok;

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void checkTextHelpers(std::string_view in) {
  // splitAll: the pieces joined with the separator give the input back.
  const std::vector<std::string_view> pieces = splitAll(in, '\n');
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += pieces[i];
  }
  FUZZ_CHECK(joined == in);

  for (std::string_view f : splitFields(in)) {
    FUZZ_CHECK(!f.empty());
    for (char c : f) FUZZ_CHECK(!isSpace(c));
  }

  const std::string_view trimmed = trimSpace(in);
  FUZZ_CHECK(trimmed.empty() || (!isSpace(trimmed.front()) && !isSpace(trimmed.back())));
  FUZZ_CHECK(in.find(trimmed) != std::string_view::npos);

  // parseInt64 agrees with from_chars on every [sign]digits text.
  const std::optional<int64_t> n = parseInt64(trimmed);
  std::string_view body = trimmed;
  const bool negative = body.starts_with('-');
  if (body.starts_with('+') || negative) body.remove_prefix(1);
  const bool plain =
      !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
  const std::string canonical = (negative ? "-" : "") + std::string(body);
  int64_t expected = 0;
  const auto res = std::from_chars(canonical.data(), canonical.data() + canonical.size(), expected);
  const bool fits =
      plain && res.ec == std::errc() && res.ptr == canonical.data() + canonical.size();
  FUZZ_CHECK(n.has_value() == fits);
  if (n) FUZZ_CHECK(*n == expected);

  // parseDecimal: a finite number, the one the scanner reads from the same text.
  if (const std::optional<double> d = parseDecimal(trimmed)) {
    FUZZ_CHECK(std::isfinite(*d));
    double scanned = 0;
    FUZZ_CHECK(scanPattern(trimmed, "%f", {&scanned}) == 1 && scanned == *d);
  }

  const std::string clean = sanitizeUtf8(in);
  FUZZ_CHECK(fuzz::isValidUtf8(clean));
  if (fuzz::isValidUtf8(in)) FUZZ_CHECK(clean == in);
  (void)equalFoldASCII(in, clean);

  // scanPattern: pattern from the first line, input the rest.
  const size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    const std::string_view pattern = in.substr(0, nl);
    const std::string_view rest = in.substr(nl + 1);
    int64_t i1 = 0, i2 = 0, i3 = 0;
    double f1 = 0, f2 = 0, f3 = 0;
    FUZZ_CHECK(scanPattern(rest, pattern, {&i1, &i2, &i3}) <= 3);
    FUZZ_CHECK(scanPattern(rest, pattern, {&f1, &f2, &f3}) <= 3);
    FUZZ_CHECK(scanPattern(rest, pattern, {&i1, &f1, &i2, &f2}) <= 4);
  }
}

void checkProcParsers(std::string_view in) {
  FUZZ_CHECK(std::isfinite(parseCPUUsage(in)));
  (void)parseNetDev(in);
  FUZZ_CHECK(countTCPConnections(in) >= 0);
  const LoadAverages l = parseLoadAverages(in);
  (void)l;
  (void)parseUptime(in);
  (void)parseOSName(in);
  (void)parseCPUModel(in);
  (void)parseKernelVersion(in);
  const MemorySpecs m = parseMemorySpecs(in);
  FUZZ_CHECK(std::isfinite(m.totalGB) && std::isfinite(m.freeGB) && std::isfinite(m.usedGB));
  (void)timeZoneFromLink(in);
}

// Interface addresses and statfs counts drawn from the bytes: each address
// is a length byte (4, 16 or anything else) followed by that many bytes.
void checkAddressPickers(const uint8_t* data, size_t size) {
  std::vector<IPBytes> addresses;
  size_t i = 0;
  while (i < size) {
    const size_t len = data[i] % 3 == 0 ? 4 : data[i] % 3 == 1 ? 16 : data[i] % 8;
    ++i;
    if (size - i < len) break;
    addresses.emplace_back(data + i, data + i + len);
    i += len;
  }
  const std::string ip = pickIPv4Address(addresses);
  FUZZ_CHECK(ip == "127.0.0.1" || !ip.starts_with("127."));
  (void)holdsIPv6Address(addresses);

  if (size >= 24) {
    uint64_t v[3];
    std::memcpy(v, data, sizeof v);
    const DiskSpecs d = diskSpecsFromStatfs(v[0], v[1], v[2]);
    FUZZ_CHECK(std::isfinite(d.totalGB) && std::isfinite(d.freeGB));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkTextHelpers(in);
  checkProcParsers(in);
  checkAddressPickers(data, size);
  return 0;
}
