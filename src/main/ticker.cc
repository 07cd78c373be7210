#include "main/ticker.h"

#include <algorithm>

namespace tarvok {

void Ticker::poll(SteadyClock::time_point now) {
  if (now < next_) return;
  pending_ = true;
  // Skip every due time that has passed; the next one stays on the phase.
  // A period reaching past the clock's range leaves the next due time at
  // its end rather than wrapping it into the past.
  const auto missed = (now - next_) / period_;
  next_ = saturatingAdd(saturatingAdd(next_, missed * period_), period_);
}

TickerPair::Which TickerPair::takeDue(SteadyClock::time_point now) {
  first_.poll(now);
  second_.poll(now);
  bool a = first_.pending();
  bool b = second_.pending();
  if (a && b) {
    if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
      b = false;
    } else {
      a = false;
    }
  }
  if (a) {
    first_.take();
    return Which::First;
  }
  if (b) {
    second_.take();
    return Which::Second;
  }
  return Which::None;
}

SteadyClock::time_point TickerPair::nextDue() const {
  return std::min(first_.nextDue(), second_.nextDue());
}

}  // namespace tarvok
