// The clock that stamps the catalogue's `_at` columns and the
// `applied_at` of `schema_migrations`.
#pragma once

#include <cstdint>

namespace morvane::catalog {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for any time
// before 1970 (a clock set back must not produce negative stamps).
std::int64_t unix_time_secs();

}  // namespace morvane::catalog
