// The migration runner and the report of applied migrations.
//
// Invariants: each step runs in its own transaction together with its
// schema_migrations row, so a step is recorded exactly when its changes are
// committed; steps run in list order and stop at the first failure; the
// report only reads.
#include "morvane/catalog/database/migrations.h"

#include <sqlite3.h>

#include <charconv>

#include <fmt/format.h>

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::catalog {
namespace {

// IF NOT EXISTS lets both the runner and the report run this on every call, including on a fresh
// file; the primary key allows at most one row per file name.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (filename TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)";

// A file counts as recorded exactly when step yields a row; prepare and step errors are passed up.
CatalogResult<bool> is_recorded(Database& db, std::string_view file_name) {
  auto stmt = db.prepare("SELECT 1 FROM schema_migrations WHERE filename = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, file_name);
  return stmt->step();
}

CatalogResult<void> apply(Database& db, const Migration& migration) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // The rollback's own result is dropped so the caller sees the batch error, reworded with the
  // file name under SQLITE_ERROR.
  if (auto batch = db.execute(migration.sql); !batch) {
    (void)tx->rollback();
    return std::unexpected(
        CatalogError::db(SQLITE_ERROR, fmt::format("migration {} failed: {}", migration.file_name, batch.error().text)));
  }
  auto record = db.prepare("INSERT INTO schema_migrations (filename, applied_at) VALUES (?1, ?2)");
  if (!record) return std::unexpected(record.error());
  record->bind(1, migration.file_name).bind(2, unix_time_secs());
  if (auto done = record->run(); !done) return std::unexpected(done.error());
  // The record row and the migration's changes commit together, so neither is left without the
  // other.
  return tx->commit();
}

}  // namespace

// Returns only the names this call applied, in list order. On an error the list is lost, but steps
// committed before it stay applied.
CatalogResult<std::vector<std::string>> run_migrations(Database& db, std::span<const Migration> migrations) {
  if (auto created = db.execute(kCreateTable); !created) return std::unexpected(created.error());
  std::vector<std::string> applied;
  for (const Migration& migration : migrations) {
    auto recorded = is_recorded(db, migration.file_name);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) continue;
    if (auto done = apply(db, migration); !done) return std::unexpected(done.error());
    applied.emplace_back(migration.file_name);
  }
  return applied;
}

// Example: "0012_add_tags.sql" parses "0012" to 12. A missing or leading underscore, a non-digit
// before the underscore such as "12a_x", or a number too large for uint32 all give 0.
std::uint32_t migration_version(std::string_view file_name) {
  const auto underscore = file_name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return 0;
  const std::string_view digits = file_name.substr(0, underscore);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

CatalogResult<base::MigrationReport> list_applied_migrations(Database& db, std::span<const MigrationGroup> groups) {
  if (auto created = db.execute(kCreateTable); !created) return std::unexpected(created.error());
  auto stmt = db.prepare("SELECT filename, applied_at FROM schema_migrations");
  if (!stmt) return std::unexpected(stmt.error());

  std::vector<base::AppliedMigration> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto name = stmt->get<std::string>(0);
    if (!name) return std::unexpected(name.error());
    auto at = stmt->get<std::int64_t>(1);
    if (!at) return std::unexpected(at.error());
    rows.push_back({std::move(*name), *at});
  }

  base::MigrationReport report;
  // Each group reports the highest version among recorded files that belong to it, or 0 if it has
  // none. For example, rows 0001 and 0003 in group "catalog" give "catalog 3". Labels are joined
  // with a middle dot.
  for (const MigrationGroup& group : groups) {
    std::uint32_t version = 0;
    for (const base::AppliedMigration& row : rows) {
      for (const Migration& migration : group.migrations) {
        if (migration.file_name == row.file_name) version = std::max(version, migration_version(row.file_name));
      }
    }
    if (!report.summary.empty()) report.summary += " \u00b7 ";
    report.summary += fmt::format("{} {}", group.label, version);
  }

  // The latest row is the one with the greatest applied_at, with ties broken by version; with no
  // rows, latest stays empty.
  for (const base::AppliedMigration& row : rows) {
    // Later rows win ties, hence >= on the version.
    if (!report.latest || row.applied_at > report.latest->applied_at ||
        (row.applied_at == report.latest->applied_at &&
         migration_version(row.file_name) >= migration_version(report.latest->file_name))) {
      report.latest = row;
    }
  }
  return report;
}

}  // namespace morvane::catalog
