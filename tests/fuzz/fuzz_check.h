#pragma once
// Invariant checks for the fuzz targets: a broken one aborts, which the
// fuzzer reports as a crash together with the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace tarvok::fuzz {

inline bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t len = validUtf8Length(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace tarvok::fuzz
