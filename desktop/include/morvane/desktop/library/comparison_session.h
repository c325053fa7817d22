// A saved duplicate search written a second time in structured form: its
// groups and members, a rule-made preference for each reference copy, and
// candidate relations between the reference copy's asset and the assets of
// its similar copies. This makes a saved search queryable by asset and
// content; the saved JSON stays the exact replay.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::desktop {

// The content and the asset of one catalogued file; either is absent when
// unknown (no such file, no content yet, or no representation). The
// representation with the lowest id decides the asset.
catalog::CatalogResult<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>
lookup_content_and_asset(catalog::Database& db, std::int64_t file_id);

// Replaces the comparison session `session_id` (a row of
// saved_duplicate_searches) with `result`. Runs in one transaction on a
// connection in autocommit mode: on any failure the session saved before
// stays whole rather than half replaced.
catalog::CatalogResult<void> save_comparison(catalog::Database& db, std::int64_t session_id,
                                             const catalog::DupResult& result);

}  // namespace morvane::desktop
