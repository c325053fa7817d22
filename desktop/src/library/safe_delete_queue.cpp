/*
 * Keeps the safe_delete_queue table, which holds one entry per copy id. Each entry pairs a copy
 * with a reference file, along with its names, paths, size, reason and disposal. Entries are added
 * or refreshed by queue_safe_delete, read back in queue order by list_safe_delete_queue, and
 * dropped by copy id through remove_from_safe_delete_queue.
 */
#include "morvane/desktop/library/safe_delete_queue.h"

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {

using catalog::CatalogResult;

CatalogResult<void> queue_safe_delete(catalog::Database& db, const catalog::FileRecord& copy,
                                      const catalog::FileRecord& reference, const std::string& reason,
                                      base::Disposal disposal) {
  // One timestamp fills both queued_at and last_attempt_at on a first insert, since ?7 is bound
  // once and used twice.
  const std::int64_t now = catalog::unix_time_secs();
  // Re-queuing a copy id already present keeps its original queued_at, copy name, copy path and
  // size. Only the reference, last attempt time, reason and disposal are replaced.
  auto stmt = db.prepare(
      "INSERT INTO safe_delete_queue (copy_id, reference_id, copy_name, copy_path, reference_path, size, queued_at, "
      "last_attempt_at, reason, disposal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9) "
      "ON CONFLICT(copy_id) DO UPDATE SET reference_id = excluded.reference_id, "
      "reference_path = excluded.reference_path, last_attempt_at = excluded.last_attempt_at, "
      "reason = excluded.reason, disposal = excluded.disposal");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, copy.id)
      .bind(2, reference.id)
      .bind(3, copy.name)
      .bind(4, copy.full_path)
      .bind(5, reference.full_path)
      .bind(6, copy.size)
      .bind(7, now)
      .bind(8, reason)
      .bind(9, base::disposal_word(disposal));
  return stmt->run();
}

namespace {

// Columns are read in the order of list_safe_delete_queue's SELECT. Every result is fetched first,
// then the first error in column order is returned.
CatalogResult<PendingSafeDelete> read_entry(const catalog::Statement& row) {
  PendingSafeDelete e;
  auto copy_id = row.get<std::int64_t>(0);
  auto reference_id = row.get<std::int64_t>(1);
  auto copy_name = row.get<std::string>(2);
  auto copy_path = row.get<std::string>(3);
  auto reference_path = row.get<std::string>(4);
  auto size = row.get<std::int64_t>(5);
  auto queued_at = row.get<std::int64_t>(6);
  // last_attempt_at is the only column read as nullable.
  auto last_attempt_at = row.get<std::optional<std::int64_t>>(7);
  auto reason = row.get<std::string>(8);
  auto disposal = row.get<std::string>(9);
  for (const catalog::CatalogError* err :
       {copy_id ? nullptr : &copy_id.error(), reference_id ? nullptr : &reference_id.error(),
        copy_name ? nullptr : &copy_name.error(), copy_path ? nullptr : &copy_path.error(),
        reference_path ? nullptr : &reference_path.error(), size ? nullptr : &size.error(),
        queued_at ? nullptr : &queued_at.error(), last_attempt_at ? nullptr : &last_attempt_at.error(),
        reason ? nullptr : &reason.error(), disposal ? nullptr : &disposal.error()}) {
    if (err) return std::unexpected(*err);
  }
  e.copy_id = *copy_id;
  e.reference_id = *reference_id;
  e.copy_name = std::move(*copy_name);
  e.copy_path = std::move(*copy_path);
  e.reference_path = std::move(*reference_path);
  e.size = *size;
  e.queued_at = *queued_at;
  e.last_attempt_at = *last_attempt_at;
  e.reason = std::move(*reason);
  // An unknown word falls back to the column's default.
  e.disposal = base::parse_disposal(*disposal).value_or(base::Disposal::Delete);
  return e;
}

}  // namespace

CatalogResult<std::vector<PendingSafeDelete>> list_safe_delete_queue(catalog::Database& db) {
  auto stmt = db.prepare(
      "SELECT copy_id, reference_id, copy_name, copy_path, reference_path, size, queued_at, last_attempt_at, "
      "reason, disposal FROM safe_delete_queue ORDER BY queued_at, copy_id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<PendingSafeDelete> entries;
  // An error from read_entry is returned to for_each_row. When done holds an error, the partly
  // filled list is dropped.
  auto done = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> CatalogResult<void> {
    auto entry = read_entry(row);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return entries;
}

CatalogResult<void> remove_from_safe_delete_queue(catalog::Database& db, std::span<const std::int64_t> copy_ids) {
  // An empty id list succeeds without preparing any statement.
  if (copy_ids.empty()) return {};
  // One cached statement is reset and rebound for each id. A failing delete stops the loop after
  // the earlier deletes have already run. An id not in the queue deletes nothing and does not
  // count as a failure.
  auto stmt = db.prepare_cached("DELETE FROM safe_delete_queue WHERE copy_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (std::int64_t id : copy_ids) {
    (*stmt)->reset();
    (*stmt)->bind(1, id);
    if (auto r = (*stmt)->run(); !r) return r;
  }
  return {};
}

}  // namespace morvane::desktop
