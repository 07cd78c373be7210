// The values a command or reply hands over as text: memory sizes, CPU
// counts, version numbers and container references. The input's first line
// is one text, the rest another (for the version comparison).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/resources.h"
#include "engine/engine.h"
#include "fuzz_check.h"
#include "update/version_compare.h"

using namespace tarvok;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The escaped reference holds only unreserved characters and %XX, decodes
// back to the input, and is never a dot segment.
void checkEscape(std::string_view ref) {
  const std::string escaped = escapeContainerRef(ref);
  FUZZ_CHECK(escaped != "." && escaped != "..");
  std::string decoded;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size());
      const int hi = hexValue(escaped[i + 1]);
      const int lo = hexValue(escaped[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      FUZZ_CHECK(isUnreserved(c));
      decoded += c;
    }
  }
  FUZZ_CHECK(decoded == ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)ramToBytes(a);
  if (auto nano = nanoCPUsFromText(a)) FUZZ_CHECK(*nano >= 0);

  // "Newer than" is a strict order.
  const bool ab = isNewerVersion(a, b);
  const bool ba = isNewerVersion(b, a);
  FUZZ_CHECK(!(ab && ba));
  FUZZ_CHECK(!isNewerVersion(a, a));

  checkEscape(a);
  checkEscape(in);
  return 0;
}
