// Wall-clock and monotonic time. Code that makes timing decisions takes a
// Clock so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvane::base {

// Milliseconds and whole seconds since the Unix epoch, from the system clock.
std::int64_t unix_time_ms();
std::int64_t unix_time_secs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The real steady clock.
const Clock& steady_clock();

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace morvane::base
