// Wall-clock and monotonic time. Code that makes timing decisions takes a
// Clock so tests can drive time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvane::base {

// The system clock as it reads: milliseconds and whole seconds since the Unix
// epoch, negative when the clock stands before 1970. Stamps that must never
// be negative clamp on their side.
std::int64_t system_clock_ms();
std::int64_t system_clock_secs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The real steady clock.
const Clock& steady_clock();

// A clock that moves only when told to; for tests. The reading is atomic:
// a test advances it while the code under test reads it on other threads.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(ticks_.load(std::memory_order_acquire)));
  }
  void advance(std::chrono::steady_clock::duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<std::chrono::steady_clock::duration::rep> ticks_{0};
};

// The time of day, for stamps that are stored or shown (`_at` columns, log
// lines). Code that stamps takes a WallClock so tests can set the date,
// including one before 1970 or one that jumps back.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's real-time clock.
const WallClock& system_wall_clock();

// Whole seconds and milliseconds since 1970-01-01 UTC from `clock`,
// truncated; 0 for any reading before 1970, so stamps are never negative.
std::int64_t unix_secs_of(const WallClock& clock);
std::int64_t unix_ms_of(const WallClock& clock);

// A wall clock that reads what it was last set to; for tests.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace morvane::base
