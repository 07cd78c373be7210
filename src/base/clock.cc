/*
 * Sleeps that end at a deadline or a stop request, on real time or on time moved by hand. In the
 * simulated clock one mutex guards the time, the limit and the waiting deadlines. A sleeper lists
 * its deadline and waits; raising the limit wakes it, and it then moves the time itself.
 */
#include "base/clock.h"

#include <algorithm>

namespace tarvok {

bool RealClock::sleepUntil(SteadyTime deadline, const std::stop_token& stop) {
  // A deadline, not a relative wait: the library adds a relative wait to the
  // clock unchecked, and the largest interval would wrap it around.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so a spurious wakeup does not end the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock::SteadyTime SimulatedClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::WallTime SimulatedClock::wallNow() {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool SimulatedClock::sleepUntil(SteadyTime deadline, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (deadline > limit_) {
    sleeping_.push_back(deadline);
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return deadline <= limit_; });
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), deadline));
    changed_.notify_all();
    if (!reached) return false;
  }
  // Time may already be past the deadline: at 10 s, a sleep until 7 s leaves it at 10 s.
  now_ = std::max(now_, deadline);
  return true;
}

void SimulatedClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  // Keeps the limit from falling behind the time.
  limit_ = std::max(limit_, now_);
  changed_.notify_all();
}

void SimulatedClock::runUntil(SteadyTime limit) {
  std::lock_guard lock(mu_);
  limit_ = std::max(limit_, limit);
  changed_.notify_all();
}

// Call with mu_ held. A sleeper already reached stays listed until it wakes, so only deadlines
// beyond the limit count.
size_t SimulatedClock::sleepersBeyondLimit() const {
  return static_cast<size_t>(
      std::count_if(sleeping_.begin(), sleeping_.end(), [&](SteadyTime d) { return d > limit_; }));
}

bool SimulatedClock::waitForSleepers(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepersBeyondLimit() >= count; });
}

std::vector<Clock::SteadyTime> SimulatedClock::sleeperDeadlines() {
  std::lock_guard lock(mu_);
  std::vector<SteadyTime> out;
  for (SteadyTime d : sleeping_) {
    if (d > limit_) out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvok
