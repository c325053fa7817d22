// Resetting a folder's processing results. The thumbnail files go first and
// stay gone even when the row statements fail afterwards: a missing cache
// file is simply made again, while a row pointing at a removed file would
// not be. Fingerprints are deleted before the content links are cleared,
// because finding them needs the links.
#include "morvane/catalog/sources/processing_reset.h"

#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {
namespace {

CatalogResult<void> run(Database& db, std::string_view sql, std::int64_t folder_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, folder_id);
  return stmt->run();
}

CatalogResult<void> reset_thumbnails(Database& db, std::int64_t folder_id, const std::filesystem::path& root) {
  auto files = list_file_uuids(db, folder_id);
  if (!files) return std::unexpected(files.error());
  for (const auto& [id, uuid] : *files) remove_thumbnail_files(root, uuid);

  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = run(db, "DELETE FROM thumbnails WHERE file_id IN (SELECT id FROM files WHERE source_id = ?1)",
                   folder_id);
      !r) {
    return r;
  }
  if (auto r = run(db,
                   "UPDATE files SET thumbnail_failed_size=NULL, thumbnail_failed_mtime_ms=NULL, "
                   "thumbnail_failure=NULL WHERE source_id=?1",
                   folder_id);
      !r) {
    return r;
  }
  return tx->commit();
}

}  // namespace

ProcessingReset processing_reset_for_refresh(std::string_view mode) {
  ProcessingReset r;
  if (mode == "thumbnails") r.thumbnails = true;
  if (mode == "metadata") r.metadata = true;
  if (mode == "hashes" || mode == "fingerprints") r.hashes = r.fingerprints = true;
  if (mode == "all") r.metadata = r.hashes = r.fingerprints = r.thumbnails = true;
  return r;
}

CatalogResult<void> reset_folder_processing(Database& db, std::int64_t folder_id, const ProcessingReset& reset,
                                            const std::filesystem::path& thumbnail_root) {
  if (reset.thumbnails) {
    if (auto r = reset_thumbnails(db, folder_id, thumbnail_root); !r) return r;
  }
  if (reset.hashes || reset.fingerprints) {
    // Only links that are still valid name the bytes the file has now.
    if (auto r = run(db,
                     "DELETE FROM content_fingerprint WHERE content_id IN (SELECT content_id FROM files "
                     "WHERE source_id = ?1 AND content_id IS NOT NULL AND availability = 'local' "
                     "AND missing_at IS NULL AND hashed_size = size AND hashed_mtime_ms = mtime_ms)",
                     folder_id);
        !r) {
      return r;
    }
  }
  if (reset.hashes) {
    if (auto r = run(db,
                     "UPDATE files SET content_id = NULL, hashed_size = NULL, hashed_mtime_ms = NULL, hash_failed = 0 "
                     "WHERE source_id = ?1 AND availability = 'local' AND missing_at IS NULL",
                     folder_id);
        !r) {
      return r;
    }
  }
  if (reset.metadata) {
    if (auto r = run(db,
                     "UPDATE media_metadata SET state = 'pending' WHERE id IN (SELECT metadata_id FROM files "
                     "WHERE source_id = ?1 AND availability = 'local' AND missing_at IS NULL)",
                     folder_id);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace morvane::catalog
