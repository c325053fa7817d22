// The open duplicate result as kept in the current library's database, and
// the arithmetic that keeps an edited result consistent before it is stored.
#pragma once

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::desktop {

// Replaces the stored result in one transaction; on any failure the result
// stored before stays whole.
catalog::CatalogResult<void> store_open_duplicate_result(catalog::Database& db, const catalog::DupResult& result);

// Drops groups left with fewer than two members, renumbers the rest and
// recomputes every derived figure and the selection. Members of a group that
// has lost its reference copy leave the selection: with nothing to keep,
// acting on them would remove every remaining copy.
void recompute_duplicate_result(catalog::DupResult& result);

}  // namespace morvane::desktop
