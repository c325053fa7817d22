// The summary counts of one library catalogue: what the library list shows
// and what a library move compares between the old and the new database.
#pragma once

#include <cstdint>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

struct LibrarySummary {
  std::int64_t sources = 0;
  std::int64_t photos = 0;   // photos that are not missing
  std::int64_t videos = 0;   // videos that are not missing
  std::int64_t missing = 0;  // files of any kind with missing_at set
  std::int64_t bytes = 0;    // sizes of the files that are not missing

  bool operator==(const LibrarySummary&) const = default;
};

// Five zeros for an empty catalogue.
catalog::CatalogResult<LibrarySummary> library_summary(catalog::Database& db);

}  // namespace morvane::desktop
