#include <gtest/gtest.h>

#include <chrono>

#include "morvane/base/time/clock.h"

using namespace morvane::base;
using namespace std::chrono_literals;

TEST(Clock, SystemClockReadingsAgree) {
  const std::int64_t ms = system_clock_ms();
  const std::int64_t secs = system_clock_secs();
  EXPECT_GT(ms, 1'700'000'000'000);
  // Seconds read later than the milliseconds, truncated.
  EXPECT_GE(secs, ms / 1000);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
}
