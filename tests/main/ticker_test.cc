#include "main/ticker.h"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, HoldsOneTickAndKeepsItsPhase) {
  const SteadyClock::time_point t0{};
  Ticker t(30s, t0);
  t.poll(t0 + 29s);
  EXPECT_FALSE(t.pending());
  t.poll(t0 + 30s);
  EXPECT_TRUE(t.pending());
  // A cycle that runs 75 s: the due times at 60 s and 90 s pass, one tick waits.
  t.poll(t0 + 105s);
  EXPECT_TRUE(t.pending());
  t.take();
  t.poll(t0 + 106s);
  EXPECT_FALSE(t.pending());
  EXPECT_EQ(t.nextDue(), t0 + 120s);
}

TEST(Ticker, PairPrefersTheOnlyPendingAndPicksFairlyBetweenTwo) {
  const SteadyClock::time_point t0{};
  int first = 0, second = 0;
  for (unsigned seed = 0; seed < 400; ++seed) {
    Ticker a(30s, t0), b(30s, t0 + 1us);
    TickerPair pair(a, b, seed);
    // At the first ticker's due time only it has fallen due.
    ASSERT_EQ(pair.takeDue(t0 + 30s), TickerPair::Which::First);
    ASSERT_EQ(pair.takeDue(t0 + 30s), TickerPair::Which::None);
    EXPECT_EQ(pair.nextDue(), t0 + 30s + 1us);
    // After a slow cycle both are pending: one each, in either order.
    auto x = pair.takeDue(t0 + 75s);
    auto y = pair.takeDue(t0 + 75s);
    ASSERT_NE(x, TickerPair::Which::None);
    ASSERT_NE(y, TickerPair::Which::None);
    ASSERT_NE(x, y);
    ASSERT_EQ(pair.takeDue(t0 + 75s), TickerPair::Which::None);
    (x == TickerPair::Which::First ? first : second)++;
    EXPECT_EQ(pair.nextDue(), t0 + 90s);
  }
  // Both orders occur about equally often.
  EXPECT_GT(first, 140);
  EXPECT_GT(second, 140);
}

TEST(Ticker, ADueTimeBeyondTheClockStaysAtItsEnd) {
  // A period longer than the clock's range never falls due.
  const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1h;
  Ticker forever(SteadyClock::duration::max(), t0);
  EXPECT_EQ(forever.nextDue(), SteadyClock::time_point::max());
  forever.poll(t0 + 1000h);
  EXPECT_FALSE(forever.pending());

  // A tick near the clock's end: the next due time stays there instead of
  // wrapping into the past, where every poll would find it due.
  const auto end = SteadyClock::time_point::max();
  Ticker late(30s, end - 45s);
  late.poll(end - 15s);
  ASSERT_TRUE(late.pending());
  late.take();
  EXPECT_EQ(late.nextDue(), end);
  late.poll(end - 1ns);
  EXPECT_FALSE(late.pending());
}

}  // namespace
}  // namespace tarvok
