#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(RealClock, SleepsToTheDeadlineAndAStopCutsTheLongestWaitShort) {
  RealClock clock;
  std::stop_source never;
  EXPECT_TRUE(clock.sleepUntil(clock.now() - 1h, never.get_token()));
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleepUntil(start + 50ms, never.get_token()));
  EXPECT_GE(clock.now() - start, 50ms);

  // The end of the clock's range is a wait, not a deadline wrapped into the
  // past that would end at once.
  std::stop_source stop;
  const auto before = clock.now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_FALSE(clock.sleepUntil(Clock::SteadyTime::max(), stop.get_token()));
  EXPECT_GE(clock.now() - before, 200ms);
  EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h, stop.get_token()));  // already stopped
}

TEST(SimulatedClock, TimeRunsOnlyAsFarAsTheTestLetsIt) {
  const Clock::WallTime wall0 = Clock::WallTime{} + 1000h;
  SimulatedClock clock(wall0);
  const Clock::SteadyTime t0 = clock.now();
  std::stop_source never;

  clock.runUntil(t0 + 10s);
  EXPECT_TRUE(clock.sleepUntil(t0 + 4s, never.get_token()));  // within the limit: at once
  EXPECT_EQ(clock.now(), t0 + 4s);
  EXPECT_EQ(clock.wallNow(), wall0 + 4s);
  EXPECT_TRUE(clock.sleepUntil(t0 + 1s, never.get_token()));  // past: time stays
  EXPECT_EQ(clock.now(), t0 + 4s);

  // Beyond the limit a sleep waits until time is let run to its deadline.
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleepUntil(t0 + 15s, never.get_token()));
    EXPECT_EQ(clock.now(), t0 + 15s);
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.sleeperDeadlines(), std::vector<Clock::SteadyTime>{t0 + 15s});
  EXPECT_EQ(clock.now(), t0 + 4s);
  clock.advance(2s);  // a step that takes time, short of the deadline
  EXPECT_EQ(clock.now(), t0 + 6s);
  EXPECT_EQ(clock.sleeperDeadlines().size(), 1u);
  clock.runUntil(t0 + 20s);
  sleeper.join();
  EXPECT_EQ(clock.now(), t0 + 15s);
  EXPECT_FALSE(clock.waitForSleepers(1, 10ms));
}

TEST(SimulatedClock, AStopRequestEndsASleepBeyondTheLimit) {
  SimulatedClock clock;
  std::jthread sleeper([&](std::stop_token stop) {
    EXPECT_FALSE(clock.sleepUntil(Clock::SteadyTime::max(), stop));
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(clock.now(), Clock::SteadyTime{});
  EXPECT_TRUE(clock.sleeperDeadlines().empty());
}

}  // namespace
}  // namespace tarvok
