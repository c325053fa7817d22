// Rows of the `media_metadata` table: creating one, storing an extracted
// MediaMetadata into one, asking whether a row already belongs to a
// content, and ranking state words.
//
// These writers take no lock and begin no transaction: the caller holds the
// catalogue's writer lock and, when it batches, one transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/metadata/media_metadata.h"

namespace morvane::catalog {

// Overwrites every typed column of row `id` with the record (an absent field
// becomes NULL), the state word and the extraction time; extractor becomes
// "exiftool". An id with no row changes nothing and succeeds.
CatalogResult<void> store_exiftool_metadata(Database& db, std::int64_t id, const MediaMetadata& metadata,
                                            std::string_view state, std::int64_t extracted_at);

// A new row holding the record with the given state; returns its id.
CatalogResult<std::int64_t> insert_pending_metadata(Database& db, const MediaMetadata& metadata,
                                                    std::string_view state, std::int64_t extracted_at);

// True when the row is bound to a content (the one row of those bytes).
// A missing row is a Db error.
CatalogResult<bool> metadata_has_content(Database& db, std::int64_t id);

// "ok" 3, "skipped" 2, "pending" 1, anything else 0 (exact, case-sensitive).
int metadata_state_rank(std::string_view state);

}  // namespace morvane::catalog
