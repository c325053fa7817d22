// The clock that stamps the catalogue's `_at` columns and the
// `applied_at` of `schema_migrations`, and the hexadecimal reader for
// digests and identifiers given as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for any time
// before 1970 (a clock set back must not produce negative stamps).
std::int64_t unix_time_secs();
std::int64_t unix_time_secs_at(std::chrono::system_clock::time_point t);

// The bytes of an even-length text of hexadecimal digit pairs (either case,
// high nibble first); nullopt for an odd length, a non-ASCII byte or any
// pair that is not hexadecimal. The empty text gives no bytes.
std::optional<Blob> decode_hex(std::string_view text);

}  // namespace morvane::catalog
