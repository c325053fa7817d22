// Making a folder on this computer a catalogue source (a local `sources`
// row), or finding the one it already is. A folder that comes back under
// another path on the same disk at the same place below its mount point
// (a removable disk mounted elsewhere) keeps its row: the row's path moves,
// so its catalogue history stays. The caller holds the catalogue writer lock.
#pragma once

#include <filesystem>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

// Io when the path cannot be resolved; Other "not a folder: <path>" when it
// is no directory; Other "folder path is not valid UTF-8: <path>" for a path
// the catalogue cannot store as text without changing it; Db otherwise.
CatalogResult<Source> add_folder_source(Database& db, const std::filesystem::path& folder,
                                        const VolumeRoots& roots = {});

}  // namespace morvane::catalog
