// Pairing the still and the motion half of a live photo: two files whose
// metadata share one content identifier become one "live_photo" asset.
//
// Called when a new content gets its automatic asset; the second half of a
// capture finds the first and merges the video's asset into the picture's.
// No lock and no transaction of its own: the caller holds the writer lock
// and its transaction undoes a merge that fails part-way.
#pragma once

#include <cstdint>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

// Pairs the content's capture when exactly one automatic photo asset and one
// automatic video asset share its identifier and no rejection stands between
// them; otherwise changes nothing and succeeds.
CatalogResult<void> pair_live_capture(Database& db, std::int64_t content_id, std::int64_t now);

// Moves the motion asset's first representation into the still asset (role
// "live_motion"), repoints decisions and relations, deletes the motion asset
// and records the two components.
CatalogResult<void> merge_live_pair(Database& db, std::int64_t still_asset, std::int64_t motion_asset,
                                    std::int64_t now);

}  // namespace morvane::catalog
