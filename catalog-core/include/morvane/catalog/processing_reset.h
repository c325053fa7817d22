// Making a folder's processing be done again. A reset discards chosen kinds
// of results for a whole folder; a retry clears the failure marks (and user
// skips) of a folder's failed files. Neither reads a file or processes
// anything: the next scan does the work, driven by the cleared state.
// Callers hold the catalogue writer lock for the whole call.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/catalog/catalog_error.h"
#include "morvane/catalog/database.h"

namespace morvane::catalog {

// Clears, in one transaction, the failure marks of every failed, skipped or
// missing file of the folder (or of the one file with `file_uuid`; the empty
// text means every file) and returns how many files it chose. Only files
// with a metadata row are chosen. `missing_at` is never cleared here.
CatalogResult<std::int64_t> retry_failed_files(Database& db, std::int64_t folder_id, std::string_view file_uuid);

}  // namespace morvane::catalog
