/*
 * Keeps the open duplicate result in step between the library database and the copy held in
 * AppState. Each entry point opens the library in its own block and reads or writes there first.
 * Only after that succeeds does it touch state.open_result, so a failed database step leaves the
 * in-memory copy as it was. Both clearing and storing empty the group rows before the summary row.
 */
#include "morvane/desktop/duplicates/open_result.h"

#include <utility>

#include "morvane/catalog/duplicates/open_result_rows.h"
#include "morvane/desktop/library/duplicate_store.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// Empties both open-result tables in one deferred transaction. A failed delete rolls back and
// returns that error, so the two tables are emptied together or not at all.
catalog::CatalogResult<void> clear_stored_result(catalog::Database& db) {
  // Groups first: they belong to the summary row.
  if (auto begun = db.execute("BEGIN DEFERRED"); !begun) return begun;
  for (const char* sql : {"DELETE FROM open_duplicate_group", "DELETE FROM open_duplicate_result"}) {
    if (auto done = db.execute(sql); !done) {
      (void)db.execute("ROLLBACK");
      return done;
    }
  }
  if (auto committed = db.execute("COMMIT"); !committed) {
    // A failed COMMIT may leave the transaction open; rolling back only while one is still active
    // avoids issuing a ROLLBACK with no transaction.
    if (db.in_transaction()) (void)db.execute("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> set_open_duplicate_result(AppState& state,
                                                           std::optional<catalog::DupResult> result) {
  {
    // The block scopes the library handle so it is released before the in-memory copy is replaced.
    auto library = open_library_db(state);
    if (!library) return std::unexpected(std::move(library.error()));
    // A present result replaces the stored one; nullopt clears the stored rows instead.
    auto stored = result ? store_open_duplicate_result(library->db, *result) : clear_stored_result(library->db);
    if (!stored) return std::unexpected(stored.error().to_string());
  }
  state.open_result.replace(std::move(result));
  return {};
}

std::expected<std::optional<catalog::DupResult>, std::string> load_open_duplicate_result(AppState& state) {
  std::optional<catalog::DupResult> loaded;
  {
    auto library = open_library_db(state);
    if (!library) return std::unexpected(std::move(library.error()));
    auto read = catalog::read_open_duplicate_result(library->db);
    if (!read) return std::unexpected(read.error().to_string());
    loaded = std::move(*read);
  }
  // A row that is gone empties the copy held in memory too.
  state.open_result.replace(loaded);
  return loaded;
}

std::expected<void, std::string> set_duplicate_selection(AppState& state, const std::vector<std::int64_t>& ids) {
  {
    auto library = open_library_db(state);
    if (!library) return std::unexpected(std::move(library.error()));
    // The open result is kept in a single row with id 1.
    auto update = library->db.prepare("UPDATE open_duplicate_result SET selected_ids_json = ?1 WHERE id = 1");
    if (!update) return std::unexpected(update.error().to_string());
    update->bind(1, catalog::write_id_list(ids));
    if (auto ran = update->run(); !ran) return std::unexpected(ran.error().to_string());
    // Zero changed rows means no open result is stored; the in-memory copy is then left untouched.
    if (library->db.changes() == 0) return std::unexpected(std::string(kNoOpenDuplicateResult));
  }
  state.open_result.update([&](std::optional<catalog::DupResult>& held) {
    // Only a held result takes the new ids; an empty copy stays empty.
    if (held) held->selected_ids = ids;
  });
  return {};
}

nlohmann::ordered_json dup_result_to_json(const catalog::DupResult& result) {
  // Builds the JSON by parsing the catalog's serialized text, so keys keep the order that text
  // gives them.
  return nlohmann::ordered_json::parse(catalog::serialize_dup_result(result));
}

}  // namespace morvane::desktop
