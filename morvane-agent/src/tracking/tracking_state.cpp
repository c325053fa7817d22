/*
 * Marks a source's full reconcile as done: under the writer lock it deletes the source's dirty
 * scopes, then sets both last_full_reconcile_at and catalog_as_of to one reading of the clock.
 */
#include "morvane/agent/tracking/tracking_state.h"

namespace morvane::agent {

AgentResult<void> mark_full_reconcile_done(const AgentStore& store, std::int64_t source_id) {
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(guard.error());
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(db.error());
  if (auto deleted = catalog::run_cached(*db, "DELETE FROM fs_dirty_scope WHERE source_id = ?1", source_id); !deleted) {
    return fail(deleted.error());
  }
  const std::int64_t now = store.now_secs();
  return from_catalog(catalog::run_cached(
      *db, "UPDATE fs_watch_state SET last_full_reconcile_at = ?2, catalog_as_of = ?2 WHERE source_id = ?1", source_id,
      now));
}

}  // namespace morvane::agent
