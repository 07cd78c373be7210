#pragma once
// Time as the loops see it: the steady clock for periods and deadlines, the
// wall clock for times of day, and a wait that a stop request cuts short.
// The agent runs on the real clock; tests drive a simulated one, so a loop's
// timing is exact and costs no real time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarvok {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // The steady reading, for periods and deadlines.
  virtual SteadyTime now() = 0;
  // The wall reading, for times of day.
  virtual WallTime wallNow() = 0;
  // Returns once `deadline` has come (true) or `stop` is requested (false),
  // whichever is first; at once for a deadline already past.
  virtual bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) = 0;
};

class RealClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) override;
};

// Time that moves only when a test lets it. `advance` moves it at once (a
// step that takes time); `runUntil` lets it run to a limit: a sleep whose
// deadline is within the limit ends at once, time jumping to its deadline,
// and a sleep beyond it waits until the limit reaches it or a stop is
// requested. Meant for one loop thread sleeping at a time; other threads may
// read it and advance it.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(WallTime wallStart = WallTime{}, SteadyTime start = SteadyTime{})
      : wallStart_(wallStart), start_(start), now_(start), limit_(start) {}

  SteadyTime now() override;
  WallTime wallNow() override;
  bool sleepUntil(SteadyTime deadline, const std::stop_token& stop) override;

  // Moves time forward by `d` and lets the sleeps it reaches end.
  void advance(std::chrono::nanoseconds d);
  // Lets time run up to `limit` as the sleeps ask for it.
  void runUntil(SteadyTime limit);
  // Waits (in real time, up to `timeout`) until `count` threads sleep beyond
  // the limit, that is until the loops have run as far as they may; false
  // on timeout.
  bool waitForSleepers(size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The deadlines of the sleeps waiting beyond the limit, earliest first.
  std::vector<SteadyTime> sleeperDeadlines();

 private:
  size_t sleepersBeyondLimit() const;

  const WallTime wallStart_;
  const SteadyTime start_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  SteadyTime now_;
  SteadyTime limit_;
  std::vector<SteadyTime> sleeping_;  // deadlines of the waiting sleeps
};

}  // namespace tarvok
