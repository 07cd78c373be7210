#pragma once
// Time texts used on the wire and in the log, and deadline arithmetic.

#include <chrono>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvok {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in the local zone with whole seconds: 2025-03-14T09:26:53-03:00,
// or ...Z when the offset is zero.
std::string formatRFC3339Local(SystemTime t);

// The log line's stamp in local time: 2025/03/14 09:26:53.
std::string formatLogTimestamp(SystemTime t);

// A duration as 30s, 1m30s, 1h0m0s, 1.5s, 250ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A setting's duration: whole numbers each followed by a unit, h, m, s or ms
// ("90s", "1h30m", "500ms"), or a bare whole number of seconds ("180").
// nullopt for anything else (signs, fractions, blanks, an empty text) and for
// values beyond what nanoseconds hold.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// t + d, or the latest (earliest) time point the type can hold when the sum
// would lie beyond it. A deadline an interval away must never wrap around
// into the past: a wait for it would end at once, over and over.
template <typename Clock, typename Dur, typename Rep, typename Period>
constexpr std::chrono::time_point<Clock, Dur> saturatingAdd(std::chrono::time_point<Clock, Dur> t,
                                                            std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Dur>;
  using Count = typename Dur::rep;
  using Ratio = std::ratio_divide<Period, typename Dur::period>;
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<Count>);
  static_assert(Ratio::num == 1 || Ratio::den == 1, "units that are whole multiples of each other");
  const TimePoint beyond = d.count() > 0 ? TimePoint::max() : TimePoint::min();
  Count step = 0;
  // A finer unit is truncated towards zero, as duration_cast does.
  if (__builtin_mul_overflow(d.count() / Ratio::den, Ratio::num, &step)) return beyond;
  Count sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) return beyond;
  return TimePoint(Dur(sum));
}

}  // namespace tarvok
