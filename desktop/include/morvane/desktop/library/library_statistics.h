// The figures of the current library for its report: the catalogue's own
// statistics, taken from the library's folder, database and thumbnail store
// (its previews take no part).
#pragma once

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/statistics/library_statistics.h"
#include "morvane/desktop/library/library_folder.h"

namespace morvane::desktop {

// `db` is a connection to paths.database that the caller opened for this call.
catalog::CatalogResult<catalog::LibraryStats> library_statistics(catalog::Database& db, const LibraryPaths& paths);

}  // namespace morvane::desktop
