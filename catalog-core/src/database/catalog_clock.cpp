// The catalogue clock.
#include "morvane/catalog/database/catalog_clock.h"

#include "morvane/base/time/clock.h"

namespace morvane::catalog {

std::int64_t unix_time_secs() { return base::unix_secs_of(base::system_wall_clock()); }

}  // namespace morvane::catalog
