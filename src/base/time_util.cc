/*
 * Turns times and durations into text and reads duration settings back into nanoseconds. Duration
 * text is built backwards in a fixed buffer: each helper writes just before `end` and returns the
 * new start, so the last unit has to be written first. Parsing accepts less than formatting
 * produces: 1.5s is written but not read back.
 */
#include "base/time_util.h"

#include <fmt/format.h>

#include <ctime>

namespace tarvok {
namespace {

std::tm localTm(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// Writes the fraction of v's last `prec` digits, without trailing zeros,
// into the front of buf[0..end); returns the new start and v / 10^prec.
size_t formatFraction(char* buf, size_t end, uint64_t v, int prec, uint64_t& rest) {
  // Stays false until the first non-zero digit from the right, which drops trailing zeros:
  // 1500000000 with prec 9 writes ".5" and leaves rest 1. If every digit is zero, no point is
  // written either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  rest = v;
  return end;
}

size_t formatInteger(char* buf, size_t end, uint64_t v) {
  // The loop below writes nothing for zero, yet 1h0m0s needs its zeros.
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string formatRFC3339Local(SystemTime t) {
  std::tm tm = localTm(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken first, so the divisions work on a positive value: -12600 gives -03:30.
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
  return out;
}

std::string formatLogTimestamp(SystemTime t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest text, -2562047h47m16.854775808s, takes 25 bytes.
  char buf[32];
  size_t end = sizeof buf;
  int64_t n = d.count();
  bool negative = n < 0;
  // Negating as unsigned keeps the lowest int64 value defined, as its magnitude does not fit an
  // int64.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1000000000) {
    // Below one second: the largest fitting unit with a fraction.
    if (u == 0) return "0s";
    int prec = 0;
    std::string_view unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    end -= unit.size();
    unit.copy(buf + end, unit.size());
    uint64_t whole = 0;
    end = formatFraction(buf, end, u, prec, whole);
    end = formatInteger(buf, end, whole);
  } else {
    buf[--end] = 's';
    uint64_t secs = 0;
    end = formatFraction(buf, end, u, 9, secs);
    end = formatInteger(buf, end, secs % 60);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      buf[--end] = 'm';
      end = formatInteger(buf, end, mins % 60);
      uint64_t hours = mins / 60;
      if (hours > 0) {
        buf[--end] = 'h';
        end = formatInteger(buf, end, hours);
      }
    }
  }
  if (negative) buf[--end] = '-';
  return std::string(buf + end, sizeof buf - end);
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  if (text.empty()) return std::nullopt;
  // Decided on the whole text before any is consumed, so "180" is seconds but the unitless 5 in
  // "10m5" is refused.
  const bool bare = text.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t total = 0;
  while (!text.empty()) {
    int64_t number = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (__builtin_mul_overflow(number, 10, &number) ||
          __builtin_add_overflow(number, text[digits] - '0', &number)) {
        return std::nullopt;
      }
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    int64_t unit = 1'000'000'000;  // a bare number: seconds
    if (!bare) {
      // Must be tested before "m", or "500ms" would be read as 500 minutes and then fail on the
      // leftover "s".
      if (text.starts_with("ms")) {
        unit = 1'000'000;
        text.remove_prefix(2);
      } else if (text.starts_with('h')) {
        unit = 3'600'000'000'000;
        text.remove_prefix(1);
      } else if (text.starts_with('m')) {
        unit = 60'000'000'000;
        text.remove_prefix(1);
      } else if (text.starts_with('s')) {
        text.remove_prefix(1);
      } else {
        return std::nullopt;
      }
    }
    int64_t part = 0;
    // Parts add up in whatever order they come, repeats included: "1h30m" is 3600 s + 1800 s.
    if (__builtin_mul_overflow(number, unit, &part) ||
        __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
  }
  return nanoseconds(total);
}

}  // namespace tarvok
