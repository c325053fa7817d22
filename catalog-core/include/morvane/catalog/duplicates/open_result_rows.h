// The open duplicate result as rows of the library database: one summary row
// and one row per group, read back a group at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::catalog {

// Column 5 of a summary or saved-search row: REAL as is, INTEGER converted.
CatalogResult<double> read_threshold_column(const Statement& row);

// Each text one group, in order; the first damaged one fails the whole read
// with an Other error "<message> at line L column C" of that text.
CatalogResult<std::vector<DupGroup>> load_open_duplicate_groups(const std::vector<std::string>& group_texts);

// The stored result, or nothing when no summary row exists. The figures are
// returned as stored, never recomputed.
CatalogResult<std::optional<DupResult>> read_open_duplicate_result(Database& db);

}  // namespace morvane::catalog
