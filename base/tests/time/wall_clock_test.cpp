#include <gtest/gtest.h>

#include <chrono>

#include "morvane/base/time/clock.h"

using namespace morvane::base;
using namespace std::chrono;

TEST(WallClock, StampsTruncateAndNeverGoNegative) {
  struct Case {
    system_clock::duration since_epoch;
    std::int64_t secs;
    std::int64_t ms;
  } cases[] = {
      {milliseconds(1'700'000'000'999), 1'700'000'000, 1'700'000'000'999},
      {microseconds(1'500), 0, 1},
      {system_clock::duration::zero(), 0, 0},
      {-milliseconds(1), 0, 0},
      {-hours(24 * 365), 0, 0},
  };
  for (const auto& c : cases) {
    ManualWallClock clock(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(unix_secs_of(clock), c.secs);
    EXPECT_EQ(unix_ms_of(clock), c.ms);
  }
}

TEST(WallClock, ManualClockMovesBothWays) {
  ManualWallClock clock(system_clock::time_point(seconds(100)));
  clock.advance(seconds(5));
  EXPECT_EQ(unix_secs_of(clock), 105);
  clock.advance(-hours(1));  // a clock set back is a case callers must survive
  EXPECT_EQ(unix_secs_of(clock), 0);
  clock.set(system_clock::time_point(seconds(42)));
  EXPECT_EQ(unix_secs_of(clock), 42);
}
