/*
 * Passes the desktop library's folder, database and thumbnail paths, in that order, to the
 * catalogue's statistics.
 */
#include "morvane/desktop/library/library_statistics.h"

namespace morvane::desktop {

catalog::CatalogResult<catalog::LibraryStats> library_statistics(catalog::Database& db, const LibraryPaths& paths) {
  return catalog::library_statistics(db, {paths.folder, paths.database, paths.thumbnails});
}

}  // namespace morvane::desktop
