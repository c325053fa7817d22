// Ordered schema migrations recorded by file name in `schema_migrations`.
//
// One runner serves every database of the system, each with its own fixed
// list compiled into the program. A step's changes and its record commit in
// one transaction, so a step is applied whole or not at all; a recorded step
// is never run again. Several lists may share one database, so file names
// are unique across every list applied to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/schema/migration_report.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

struct Migration {
  std::string_view file_name;  // e.g. "1_create_catalog_tables.sql"
  std::string_view sql;        // one or more statements, run as one batch
};

// The catalogue's ten scripts, in the order they are applied.
std::span<const Migration> catalog_migrations();

// Applies the list's unrecorded steps in list order; answers the file names
// applied by this call. A failing step is rolled back and reported as a Db
// error with code SQLITE_ERROR and the text "migration <name> failed: <why>";
// the steps before it stay applied and the ones after it are not tried.
CatalogResult<std::vector<std::string>> run_migrations(Database& db, std::span<const Migration> migrations);

struct MigrationGroup {
  std::string_view label;  // e.g. "catalog"
  std::span<const Migration> migrations;
};

// Reports, per group, the highest leading number among its recorded file
// names ("catalog 10 · sync 4"), and the most recently applied recorded step.
// Changes nothing.
CatalogResult<base::MigrationReport> list_applied_migrations(Database& db, std::span<const MigrationGroup> groups);

// The decimal number before a file name's first "_"; 0 when there is none,
// it is not a number or it does not fit in 32 bits.
std::uint32_t migration_version(std::string_view file_name);

}  // namespace morvane::catalog
