// What the HTTP client reads of a reply itself: the status line, where the
// first JSON value of a body ends (fed in pieces), and the target of a
// redirect. The input's first line is the status line; the rest is a body
// for the value scan, and, split at its first line break, a base URL and a
// Location for the redirect.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "fuzz_check.h"

using namespace tarvok;

namespace {

void checkStatusLine(std::string_view line) {
  const long status = parseStatusLine(line);
  FUZZ_CHECK(status == 0 || (status >= 100 && status <= 999));
  if (status != 0) FUZZ_CHECK(line.starts_with("HTTP/"));
}

// Fed whole or in pieces of any size, the scan finds the same end. When the
// body starts with a value that parses, the bytes taken hold exactly that
// value.
void checkValueEnd(std::string_view body, size_t step) {
  JsonValueEnd whole;
  const size_t end = whole.feed(body);
  FUZZ_CHECK(end <= body.size());

  JsonValueEnd pieces;
  size_t taken = 0;
  for (size_t at = 0; at < body.size() && !pieces.done(); at += step) {
    const std::string_view piece = body.substr(at, step);
    const size_t used = pieces.feed(piece);
    FUZZ_CHECK(used <= piece.size());
    taken += used;
    if (!pieces.done()) FUZZ_CHECK(used == piece.size());
  }
  FUZZ_CHECK(pieces.done() == whole.done());
  FUZZ_CHECK(taken == end);

  const auto full = parseFirstJsonValue(body);
  if (full.ok() && (full->is_object() || full->is_array() || full->is_string())) {
    FUZZ_CHECK(whole.done());
    const auto prefix = parseFirstJsonValue(body.substr(0, end));
    FUZZ_CHECK(prefix.ok() && *prefix == *full);
  }
}

// A resolved target is one line with a scheme, so the client's own checks
// see the whole of it.
void checkRedirect(std::string_view rest) {
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string base(rest.substr(0, nl));
  const std::string location(rest.substr(nl + 1));
  const auto target = resolveRedirect(base, location);
  if (!target) return;
  FUZZ_CHECK(target->find("://") != std::string::npos);
  for (const char c : *target) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  if (target->starts_with("http://") || target->starts_with("https://")) {
    FUZZ_CHECK(checkRequestURL(*target).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  checkStatusLine(line);
  checkValueEnd(rest, 1 + (size % 7));
  checkRedirect(rest);
  return 0;
}
