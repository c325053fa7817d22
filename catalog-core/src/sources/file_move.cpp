// Moving a file row between folders. The order keeps the file's history
// whole at every step the caller's transaction might stop at: the new row,
// its content link, its thumbnail and the move event are written before the
// old row is deleted. The old cache files are left to the caller, who removes
// them once its transaction has committed: removed earlier, a rollback would
// bring back rows whose images are gone.
#include <sqlite3.h>

#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

void StaleCacheFiles::add(std::string uuid) {
  if (!uuid.empty()) uuids_.push_back(std::move(uuid));
}

void StaleCacheFiles::remove_from(const std::filesystem::path& thumbnail_folder) {
  for (const auto& uuid : uuids_) remove_thumbnail_files(thumbnail_folder, uuid);
  uuids_.clear();
}

CatalogResult<MovedRow> read_moved_row(Database& db, std::int64_t file_id) {
  auto stmt = db.prepare("SELECT source_id, rel_path, COALESCE(uuid, ''), metadata_id FROM files WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, file_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CatalogError::db(SQLITE_NOTFOUND, "no file row " + std::to_string(file_id)));
  auto source_id = stmt->get<std::int64_t>(0);
  auto rel_path = stmt->get<std::string>(1);
  auto uuid = stmt->get<std::string>(2);
  auto metadata_id = stmt->get<std::optional<std::int64_t>>(3);
  if (!source_id) return std::unexpected(source_id.error());
  if (!rel_path) return std::unexpected(rel_path.error());
  if (!uuid) return std::unexpected(uuid.error());
  if (!metadata_id) return std::unexpected(metadata_id.error());
  return MovedRow{file_id, *source_id, std::move(*rel_path), std::move(*uuid), *metadata_id};
}

CatalogResult<void> retire_moved_row(Database& db, const MovedRow& old, const MoveTarget& target,
                                     const std::optional<std::filesystem::path>& thumbnail_folder,
                                     std::int64_t now, StaleCacheFiles& stale) {
  if (thumbnail_folder) {
    if (auto r = copy_thumbnail(db, *thumbnail_folder, old.file_id, old.uuid, target.file_id, target.uuid,
                                target.size, target.mtime_ms, now);
        !r) {
      return r;
    }
  }
  if (auto r = record_move_event(db, kMovedBetweenFoldersEvent, old.source_id, old.rel_path, target.source_id,
                                 target.rel_path, target.content_id, MoveReason::Exact, now);
      !r) {
    return r;
  }
  if (auto r = run_cached(db, "DELETE FROM files WHERE id = ?1", old.file_id); !r) return r;
  if (old.metadata_id) {
    if (auto r = run_cached(
            db, "DELETE FROM media_metadata WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM files WHERE metadata_id = ?1)",
            *old.metadata_id);
        !r) {
      return r;
    }
  }
  stale.add(old.uuid);
  return {};
}

CatalogResult<std::int64_t> move_file_between_folders(Database& db, std::int64_t old_file_id,
                                                      std::int64_t new_folder_id, const ListedFile& listed,
                                                      std::span<const std::uint8_t> digest,
                                                      const std::optional<std::filesystem::path>& thumbnail_folder,
                                                      std::int64_t now, StaleCacheFiles& stale) {
  auto old = read_moved_row(db, old_file_id);
  if (!old) return std::unexpected(old.error());
  // The same place is the same row: "moving" it would delete the file's only
  // row after updating it.
  if (old->source_id == new_folder_id && old->rel_path == listed.rel_path) {
    return std::unexpected(CatalogError::other("a file cannot move onto its own place: " + listed.rel_path));
  }

  FileObservation observation;
  observation.rel_path = listed.rel_path;
  observation.name = listed.name;
  observation.ext = listed.ext;
  observation.is_video = listed.is_video;
  observation.size = listed.size;
  observation.mtime_ms = listed.mtime_ms;
  observation.availability = listed.cloud_only ? "cloud_only" : "local";
  observation.metadata = apply_file_mtime_capture_time(MediaMetadata{}, listed.mtime_ms);
  // Pending even for a cloud-only file: the moved file's own metadata row
  // takes over through the content link below.
  observation.metadata_state = "pending";
  observation.scanned_at = now;

  auto new_id = upsert_file(db, new_folder_id, observation);
  if (!new_id) return std::unexpected(new_id.error());
  auto content_id = ensure_content(db, digest, listed.size);
  if (!content_id) return std::unexpected(content_id.error());
  if (auto r = link_file_content(db, *new_id, *content_id, listed.size, listed.mtime_ms, now); !r) {
    return std::unexpected(r.error());
  }
  auto new_row = read_moved_row(db, *new_id);
  if (!new_row) return std::unexpected(new_row.error());

  const MoveTarget target{*new_id,     new_folder_id,  listed.rel_path, std::move(new_row->uuid),
                          listed.size, listed.mtime_ms, *content_id};
  if (auto r = retire_moved_row(db, *old, target, thumbnail_folder, now, stale); !r) return std::unexpected(r.error());
  return *new_id;
}

}  // namespace morvane::catalog
