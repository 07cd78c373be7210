#pragma once
// Periodic tickers as the main loop needs them: due every period from their
// creation, holding at most one undelivered tick; due times that pass while
// a tick is pending are dropped, so a slow cycle skips periods and the
// schedule keeps its phase.

#include <chrono>
#include <random>

#include "base/time_util.h"

namespace tarvok {

using SteadyClock = std::chrono::steady_clock;

class Ticker {
 public:
  Ticker(SteadyClock::duration period, SteadyClock::time_point created)
      : period_(period), next_(saturatingAdd(created, period)) {}

  // Records the tick that has fallen due by `now`, if any.
  void poll(SteadyClock::time_point now);
  bool pending() const { return pending_; }
  void take() { pending_ = false; }
  // When the next tick falls due (meaningful while none is pending).
  SteadyClock::time_point nextDue() const { return next_; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
  bool pending_ = false;
};

// Chooses between two tickers the way the main loop waits on both: a single
// pending tick is taken; when both are pending, one at random with equal
// chance, and the other stays pending.
class TickerPair {
 public:
  enum class Which { None, First, Second };
  TickerPair(Ticker& first, Ticker& second, std::mt19937::result_type seed)
      : first_(first), second_(second), rng_(seed) {}

  // Polls both at `now` and takes one pending tick, or returns None.
  Which takeDue(SteadyClock::time_point now);
  // The earliest time a tick can fall due.
  SteadyClock::time_point nextDue() const;

 private:
  Ticker& first_;
  Ticker& second_;
  std::mt19937 rng_;
};

}  // namespace tarvok
