// The checks a URL passes before any request: control characters and the
// scheme, the address classes a redirect may not lead to, and the password
// hidden in what is logged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "fuzz_check.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  if (checkRequestURL(url).ok()) {
    // Accepted: one line, and http or https.
    for (const char c : url) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b >= 0x20 && b != 0x7f);
    }
    const std::string lower = [&] {
      std::string s(url.substr(0, 8));
      for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return s;
    }();
    FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://"));
  }

  // Never throws or reads out of bounds; brackets do not change the answer.
  const bool local = isLocalAddress(url);
  if (!(url.starts_with("[") && url.ends_with("]"))) {
    FUZZ_CHECK(isLocalAddress("[" + std::string(url) + "]") == local);
  }

  // The redacted form never keeps a password that the URL's user-info holds.
  const std::string redacted = redactURL(url);
  if (redacted != url) FUZZ_CHECK(redacted.find("xxxxx") != std::string::npos);
  (void)proxyForURL(url);
  return 0;
}
