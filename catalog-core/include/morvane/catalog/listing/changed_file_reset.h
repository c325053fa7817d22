// Puts one catalogued file back to unknown content after its bytes turned
// out to differ from the catalogue's, keeping the row (id, uuid, history):
// no content link or hash bookkeeping, a pending description of its own, no
// thumbnail rows, and one "changed" event. The next scan then treats it like
// a new file. Runs inside the caller's transaction, under the writer lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

// `rel_path`, `size` and `mtime_ms` describe the file as it is now. A row
// that does not exist, or whose metadata row is absent, is a Db error.
CatalogResult<void> reset_changed_file(Database& db, std::int64_t source_id, std::int64_t file_id,
                                       std::string_view rel_path, std::int64_t size, std::int64_t mtime_ms);

}  // namespace morvane::catalog
