#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvok {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Blanks inside a line: space and tab. A carriage return, vertical tab or
// form feed breaks the line as much as a line feed does.
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads the longest decimal integer at `in[pos]`; advances `pos` on success.
bool scanInt(std::string_view in, size_t& pos, int64_t& out) {
  size_t p = pos;
  if (p < in.size() && (in[p] == '+' || in[p] == '-')) ++p;
  size_t digits = p;
  while (p < in.size() && isDigit(in[p])) ++p;
  if (p == digits) return false;
  auto v = parseInt64(in.substr(pos, p - pos));
  if (!v) return false;  // out of range
  out = *v;
  pos = p;
  return true;
}

// The length of the decimal number at the start of `s`: [sign] digits
// [. digits] [e [sign] digits], with at least one digit before the "e". An
// "e" without digits after it is not part of the number. 0 when there is none.
size_t decimalLength(std::string_view s) {
  size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  size_t digits = 0;
  while (p < s.size() && isDigit(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && isDigit(s[p])) ++p, ++digits;
  }
  if (digits == 0) return 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    size_t e = p + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const size_t expDigits = e;
    while (e < s.size() && isDigit(s[e])) ++e;
    if (e > expDigits) p = e;
  }
  return p;
}

// The value of a number that decimalLength measured whole; nullopt when it
// does not fit a double.
std::optional<double> decimalValue(std::string_view number) {
  if (number.starts_with('+')) number.remove_prefix(1);  // from_chars takes no '+'
  double v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

// Reads the decimal number at `in[pos]`; advances `pos` on success.
bool scanFloat(std::string_view in, size_t& pos, double& out) {
  const std::string_view rest = in.substr(pos);
  const size_t length = decimalLength(rest);
  if (length == 0) return false;
  const std::optional<double> v = decimalValue(rest.substr(0, length));
  if (!v) return false;
  out = *v;
  pos += length;
  return true;
}

}  // namespace

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not begin one (overlong forms, surrogates, values above U+10FFFF
// and cut-off sequences all count as invalid). `s` must not be empty.
size_t validUtf8Length(std::string_view s) {
  const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(s[0]));
  const size_t len = lead.length;
  if (len <= 1) return len;
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lead.secondLo || b1 > lead.secondHi) return 0;
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

uint32_t decodeUtf8(std::string_view s, size_t len) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

namespace {

// Case mapping by the Unicode tables, independent of the process's locale
// (which the agent never sets). Null when the C.UTF-8 locale is missing.
locale_t unicodeLocale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string toUpperUnicode(std::string_view s) {
  const locale_t loc = unicodeLocale();
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t len = validUtf8Length(s);
    if (len == 0) {  // not UTF-8: the byte stays as it is
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    uint32_t cp = decodeUtf8(s, len);
    if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    }
    appendUtf8(out, cp);
    s.remove_prefix(len);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The UTF-8 forms of the non-ASCII white space characters.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Bytes of the white space character `s` starts (or, with `atEnd`, ends)
// with; 0 when there is none. Each form begins with a lead byte, which never
// occurs inside another sequence, so matching its bytes at the end is safe.
size_t unicodeSpaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isSpace(atEnd ? s.back() : s.front())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (atEnd ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = unicodeSpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = unicodeSpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty() || decimalLength(s) != s.size()) return std::nullopt;
  const std::optional<double> v = decimalValue(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

int scanPattern(std::string_view input, std::string_view pattern,
                std::initializer_list<ScanTarget> targets) {
  auto target = targets.begin();
  int stored = 0;
  size_t in = 0;
  size_t pi = 0;
  while (pi < pattern.size()) {
    char c = pattern[pi];
    if (isBlank(c)) {
      while (pi < pattern.size() && isBlank(pattern[pi])) ++pi;
      if (in >= input.size() || !isBlank(input[in])) return stored;
      while (in < input.size() && isBlank(input[in])) ++in;
      continue;
    }
    if (c == '%' && pi + 1 < pattern.size() && pattern[pi + 1] != '%') {
      char verb = pattern[pi + 1];
      pi += 2;
      if (target == targets.end()) return stored;
      while (in < input.size() && isBlank(input[in])) ++in;
      bool ok = false;
      if (verb == 'd' && target->kind == ScanTarget::Kind::Int) {
        ok = scanInt(input, in, *static_cast<int64_t*>(target->ptr));
      } else if (verb == 'f' && target->kind == ScanTarget::Kind::Float) {
        ok = scanFloat(input, in, *static_cast<double*>(target->ptr));
      }
      if (!ok) return stored;
      ++stored;
      ++target;
      continue;
    }
    if (c == '%') ++pi;  // "%%" is a literal percent sign
    if (in >= input.size() || input[in] != c) return stored;
    ++in;
    ++pi;
  }
  return stored;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// What the text at the start of `s` (not empty) begins with: `length` bytes
// that are one control character (as escapeControls defines them) or not.
struct TextPiece {
  size_t length = 1;
  bool control = false;
  bool encoded = false;  // a valid UTF-8 sequence above U+007F
  uint32_t value = 0;    // the byte, or the code point when `encoded`
};

TextPiece nextPiece(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, b0 < 0x20 || b0 == 0x7f, false, b0};
  const size_t len = validUtf8Length(s);
  // A lone byte that is no part of a character; only C1's range is a control.
  if (len == 0) return {1, b0 <= 0x9f, false, b0};
  const uint32_t cp = decodeUtf8(s, len);
  return {len, cp <= 0x9f || cp == 0x2028 || cp == 0x2029, true, cp};
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const TextPiece piece = nextPiece(text);
    if (!piece.control) {
      out += text.substr(0, piece.length);
    } else if (piece.encoded) {
      out += fmt::format("\\u{:04x}", piece.value);
    } else if (piece.value == '\n') {
      out += "\\n";
    } else if (piece.value == '\r') {
      out += "\\r";
    } else if (piece.value == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", piece.value);
    }
    text.remove_prefix(piece.length);
  }
  return out;
}

std::string replaceControls(std::string_view text, char with) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const TextPiece piece = nextPiece(text);
    if (piece.control) {
      out += with;
    } else {
      out += text.substr(0, piece.length);
    }
    text.remove_prefix(piece.length);
  }
  return out;
}

}  // namespace tarvok
