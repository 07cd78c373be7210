#include "base/case_fold.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/case_fold_table.h"
#include "base/text.h"

namespace tarvok {
namespace {

unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Where no code point lies: a byte that is not UTF-8 stands for itself here.
constexpr char32_t kStrayByte = 0x110000;

// The code point at `s[i]`, moving `i` past it.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const size_t len = validUtf8Length(s.substr(i));
  if (len == 0) return kStrayByte + static_cast<unsigned char>(s[i++]);
  const char32_t cp = decodeUtf8(s.substr(i), len);
  i += len;
  return cp;
}

}  // namespace

char32_t simpleCaseFold(char32_t cp) {
  if (cp < 0x80) return asciiLower(static_cast<unsigned char>(cp));
  using casefold::FoldRun;
  // The last run that starts at or before cp.
  const auto* after =
      std::upper_bound(std::begin(casefold::kFoldRuns), std::end(casefold::kFoldRuns), cp,
                       [](char32_t c, const FoldRun& r) { return c < r.first; });
  if (after == std::begin(casefold::kFoldRuns)) return cp;
  const FoldRun& run = *(after - 1);
  if (cp > run.last || (cp - run.first) % run.step != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + run.distance);
}

bool equalCaseFolded(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    // ASCII on both sides, the common case: a byte each.
    if ((x | y) < 0x80) {
      if (x != y && asciiLower(x) != asciiLower(y)) return false;
      ++i;
      ++j;
      continue;
    }
    // Otherwise a code point each: one of several bytes may fold to ASCII.
    const char32_t p = nextCodePoint(a, i);
    const char32_t q = nextCodePoint(b, j);
    if (p != q && simpleCaseFold(p) != simpleCaseFold(q)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tarvok
