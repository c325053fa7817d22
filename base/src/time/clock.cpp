#include "morvane/base/time/clock.h"

namespace morvane::base {

std::int64_t system_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t system_clock_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

namespace {
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

template <class Unit>
std::int64_t count_since_epoch(const WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<Unit>(since).count();
}
}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

std::int64_t unix_secs_of(const WallClock& clock) { return count_since_epoch<std::chrono::seconds>(clock); }
std::int64_t unix_ms_of(const WallClock& clock) { return count_since_epoch<std::chrono::milliseconds>(clock); }

}  // namespace morvane::base
