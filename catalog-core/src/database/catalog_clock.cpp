// The catalogue clock.
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::catalog {

std::int64_t unix_time_secs_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return 0;
  return duration_cast<seconds>(since_epoch).count();
}

std::int64_t unix_time_secs() { return unix_time_secs_at(std::chrono::system_clock::now()); }

}  // namespace morvane::catalog
