/*
 * Reads and writes the library_settings key/value table and the agreements table through
 * catalog::Database. Any prepare, step or column-read error is passed back unchanged as the
 * unexpected value.
 */
#include "morvane/desktop/library/library_settings.h"

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {

using catalog::CatalogResult;

CatalogResult<std::optional<std::string>> get_library_setting(catalog::Database& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM library_settings WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A key with no row gives an empty optional rather than an error.
  if (!*row) return std::optional<std::string>{};
  return stmt->get<std::optional<std::string>>(0);
}

CatalogResult<void> set_library_setting(catalog::Database& db, std::string_view key,
                                        const std::optional<std::string>& value) {
  // A missing value deletes the row, so a later get_library_setting reports the key as absent.
  // Otherwise the upsert inserts the key or replaces its stored value in place.
  if (!value) return catalog::run_cached(db, "DELETE FROM library_settings WHERE key=?1", key);
  return catalog::run_cached(
      db, "INSERT INTO library_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, *value);
}

CatalogResult<std::optional<AcceptedAgreement>> latest_agreement(catalog::Database& db) {
  // Only the row with the highest version is read, so an older agreement recorded later never
  // counts as the latest.
  auto stmt = db.prepare("SELECT version, accepted_at FROM agreements ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AcceptedAgreement>{};
  auto version = stmt->get<std::int64_t>(0);
  if (!version) return std::unexpected(version.error());
  auto accepted_at = stmt->get<std::int64_t>(1);
  if (!accepted_at) return std::unexpected(accepted_at.error());
  return AcceptedAgreement{*version, *accepted_at};
}

CatalogResult<void> record_agreement(catalog::Database& db, std::int64_t version, std::string_view app_version) {
  // OR IGNORE turns a constraint conflict on insert into a successful no-op that leaves the
  // existing row unchanged. The acceptance time is taken from the clock here, in whole seconds.
  return catalog::run_cached(db,
                             "INSERT OR IGNORE INTO agreements (version, accepted_at, app_version) VALUES (?1, ?2, ?3)",
                             version, catalog::unix_time_secs(), app_version);
}

}  // namespace morvane::desktop
