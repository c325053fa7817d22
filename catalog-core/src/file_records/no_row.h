// The Db error of a query that had to return a row and returned none.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog::records_detail {

inline CatalogError no_row(std::string_view what) {
  return CatalogError::db(SQLITE_NOTFOUND, fmt::format("query returned no rows: {}", what));
}

}  // namespace morvane::catalog::records_detail
