// The Db error of a query that had to return a row and returned none. Its
// code, SQLITE_NOTFOUND, is never answered by SQLite for a query, so callers
// tell a missing row from a failed read by the code, not the message.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

inline constexpr int kNoRowCode = SQLITE_NOTFOUND;

inline CatalogError no_row(std::string_view what) {
  return CatalogError::db(kNoRowCode, fmt::format("query returned no rows: {}", what));
}

inline bool is_no_row(const CatalogError& error) {
  return error.kind == CatalogErrorKind::Db && error.code == kNoRowCode;
}

}  // namespace morvane::catalog
