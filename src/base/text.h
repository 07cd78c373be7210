#pragma once
// Small text helpers shared by the parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// An ASCII decimal digit.
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of an ASCII hex digit (either case), or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes white space (space, \t, \n, \r, \v, \f) at both ends.
std::string_view trimSpace(std::string_view s);

// Removes Unicode white space at both ends: the ASCII set above plus U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000
// in UTF-8. For text from outside services; /proc and /etc keep trimSpace.
std::string_view trimUnicodeSpace(std::string_view s);

// What the first byte of a UTF-8 sequence tells: the sequence's length (0
// when the byte begins none) and the range its second byte must fall in,
// which rules out overlong forms, surrogates and values above U+10FFFF.
struct Utf8Lead {
  size_t length = 0;
  unsigned char secondLo = 0x80;
  unsigned char secondHi = 0xBF;
};
constexpr Utf8Lead utf8Lead(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),  // overlong
            static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};    // surrogates
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),  // overlong
            static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};    // above U+10FFFF
  }
  return {};
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not begin one (overlong forms, surrogates, values above U+10FFFF
// and cut-off sequences are invalid). `s` must not be empty.
size_t validUtf8Length(std::string_view s);

// The code point of the valid UTF-8 sequence of `len` bytes (as
// validUtf8Length gives it) at the start of `s`.
uint32_t decodeUtf8(std::string_view s, size_t len);

// Upper-cases by the Unicode tables, whatever the process's locale (the
// C.UTF-8 locale's; only ASCII letters when that locale is missing). Bytes
// that are not valid UTF-8 stay as they are.
std::string toUpperUnicode(std::string_view s);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, uint32_t cp);

// Text from outside (a command's target, a version, an engine's or a peer's
// error) may hold characters that break a line or drive a terminal: C0 and
// DEL, C1 (U+0080..U+009F) and U+2028/U+2029 in UTF-8, and a byte
// 0x80..0x9F that begins no valid UTF-8 sequence, which a terminal reading
// 8-bit text takes for C1. Everything else, other non-ASCII letters and other
// invalid bytes included, is kept byte for byte.

// `text` with each such character written as an escape: \n, \r and \t;
// \xNN (lower-case hex) for the other C0 bytes, DEL and a stray byte
// 0x80..0x9F; \uNNNN for U+0080..U+009F, U+2028 and U+2029. A backslash
// stays as it is, so text without such characters is unchanged.
std::string escapeControls(std::string_view text);

// `text` with each such character, whatever its length, replaced by `with`.
std::string replaceControls(std::string_view text, char with);

// Splits at every occurrence of `sep`; "a\n" gives {"a", ""}, "" gives {""}.
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// ASCII case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);

// A decimal integer with an optional sign and nothing else; nullopt when
// empty, malformed or out of the int64 range.
std::optional<int64_t> parseInt64(std::string_view s);

// A decimal number, [sign] digits [. digits] [e [sign] digits] with at least
// one digit before the "e", that is the whole of `s` and fits a double;
// nullopt for anything else (white space, hex, inf, nan, overflow).
std::optional<double> parseDecimal(std::string_view s);

// Scans `input` with a pattern of literal text, blanks, %d and %f.
// A run of blanks in the pattern matches a run of one or more blanks
// (space or tab, never a line break) in the input; %d and %f skip leading
// blanks, then read a decimal integer or floating-point number. Scanning
// stops at the first mismatch; values read before it are stored. Returns how
// many values were stored.
struct ScanTarget {
  enum class Kind { Int, Float } kind;
  void* ptr;
  ScanTarget(int64_t* p) : kind(Kind::Int), ptr(p) {}   // NOLINT: implicit by design
  ScanTarget(double* p) : kind(Kind::Float), ptr(p) {}  // NOLINT
};
int scanPattern(std::string_view input, std::string_view pattern,
                std::initializer_list<ScanTarget> targets);

}  // namespace tarvok
