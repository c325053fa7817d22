// How failures of controller.sqlite read where the agent registry passes
// them on: in the database's own words (SQLite's message), without the
// catalogue's "database error: " prefix, and a query that had to find a row
// and found none as "Query returned no rows".
#pragma once

#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::desktop {

inline constexpr std::string_view kNoRowsText = "Query returned no rows";

inline std::string database_text(const catalog::CatalogError& error) {
  return error.kind == catalog::CatalogErrorKind::Db ? error.text : error.to_string();
}

}  // namespace morvane::desktop
