// Retrying a folder's failed files. The chosen ids go through a temporary
// table of the connection so that every clearing statement works on the same
// set, chosen once; the table lives as long as the connection and is emptied
// at the start of every retry. Everything runs in one transaction: a failure
// clears nothing.
#include "morvane/catalog/sources/processing_reset.h"

namespace morvane::catalog {

CatalogResult<std::int64_t> retry_failed_files(Database& db, std::int64_t folder_id, std::string_view file_uuid) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.execute("CREATE TEMP TABLE IF NOT EXISTS retry_scan_ids(id INTEGER PRIMARY KEY); "
                          "DELETE FROM retry_scan_ids;");
      !r) {
    return std::unexpected(r.error());
  }

  auto choose = db.prepare(
      "INSERT INTO retry_scan_ids (id) "
      "SELECT f.id FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
      "WHERE f.source_id = ?1 AND (?2 = '' OR f.uuid = ?2) AND ("
      "EXISTS (SELECT 1 FROM scan_skipped k WHERE k.file_id = f.id) "
      "OR f.missing_at IS NOT NULL "
      "OR m.state = 'error' "
      "OR f.hash_failed = 1 "
      "OR f.thumbnail_failure IS NOT NULL "
      "OR EXISTS (SELECT 1 FROM content_fingerprint cf WHERE cf.content_id = f.content_id AND cf.value IS NULL))");
  if (!choose) return std::unexpected(choose.error());
  choose->bind(1, folder_id).bind(2, file_uuid);
  if (auto r = choose->run(); !r) return std::unexpected(r.error());

  auto count_stmt = db.prepare("SELECT COUNT(*) FROM retry_scan_ids");
  if (!count_stmt) return std::unexpected(count_stmt.error());
  if (auto row = count_stmt->step(); !row) return std::unexpected(row.error());
  auto count = count_stmt->get<std::int64_t>(0);
  if (!count) return std::unexpected(count.error());
  count_stmt->reset();

  if (auto r = db.execute(
          "DELETE FROM scan_skipped WHERE file_id IN (SELECT id FROM retry_scan_ids); "
          "UPDATE media_metadata SET state='pending',error=NULL WHERE state='error' AND id IN "
          "(SELECT metadata_id FROM files WHERE id IN (SELECT id FROM retry_scan_ids)); "
          "DELETE FROM content_fingerprint WHERE value IS NULL AND content_id IN "
          "(SELECT content_id FROM files WHERE id IN (SELECT id FROM retry_scan_ids)); "
          // A failed hash leaves no valid hashed size and time behind; a
          // successful one keeps them.
          "UPDATE files SET "
          "hashed_size = CASE WHEN hash_failed = 1 THEN NULL ELSE hashed_size END, "
          "hashed_mtime_ms = CASE WHEN hash_failed = 1 THEN NULL ELSE hashed_mtime_ms END, "
          "hash_failed = 0, thumbnail_failure = NULL, thumbnail_failed_size = NULL, thumbnail_failed_mtime_ms = NULL "
          "WHERE id IN (SELECT id FROM retry_scan_ids);");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return *count;
}

}  // namespace morvane::catalog
