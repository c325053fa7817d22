// Opening a catalogue for writing: WAL journal mode (which stays in the
// file), synchronous NORMAL for this connection, the schema brought up to
// the program's list, and an identity for every file row lacking one.
//
// The identity updates commit one by one with no enclosing transaction: a
// failure leaves the rows updated so far with their new uuid, and the rest
// get theirs at the next open.
#include <vector>

#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::catalog {
namespace {

CatalogResult<void> assign_file_uuids(Database& db) {
  std::vector<std::int64_t> ids;
  {
    auto select = db.prepare("SELECT id FROM files WHERE uuid IS NULL OR uuid = ''");
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto row = select->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ids.push_back(select->column_int64(0));
    }
  }
  if (ids.empty()) return {};
  auto update = db.prepare("UPDATE files SET uuid=?1 WHERE id=?2");
  if (!update) return std::unexpected(update.error());
  for (std::int64_t id : ids) {
    update->reset();
    update->bind(1, base::new_uuid_v4()).bind(2, id);
    if (auto done = update->run(); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

CatalogResult<void> prepare_catalog(Database& db) {
  if (auto mode = db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !mode) return mode;
  if (auto migrated = run_migrations(db, catalog_migrations()); !migrated) return std::unexpected(migrated.error());
  return assign_file_uuids(db);
}

CatalogResult<Database> open_catalog(const std::filesystem::path& path) {
  auto db = open_database(path);
  if (!db) return db;
  if (auto prepared = prepare_catalog(*db); !prepared) return std::unexpected(prepared.error());
  return db;
}

}  // namespace morvane::catalog
