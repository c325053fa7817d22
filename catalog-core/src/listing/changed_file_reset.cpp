// The changed-file reset. A metadata row bound to a content is the shared
// description of those bytes: the file leaves it for a new pending row of
// its own instead of changing what other files show.
#include "morvane/catalog/listing/changed_file_reset.h"

#include <fmt/format.h>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/file_records/media_metadata_rows.h"

namespace morvane::catalog {

// Reads the file's metadata and content ids, records a "changed" location event, detaches the file
// from its old bytes, points it at pending metadata and drops its thumbnails. Each step returns
// the first error it meets. The function opens no transaction of its own, so steps already run
// stay written when a later one fails, unless the caller wraps the call.
CatalogResult<void> reset_changed_file(Database& db, std::int64_t source_id, std::int64_t file_id,
                                       std::string_view rel_path, std::int64_t size, std::int64_t mtime_ms) {
  std::int64_t metadata_id = 0;
  std::optional<std::int64_t> content_id;
  {
    auto stmt = db.prepare("SELECT metadata_id, content_id FROM files WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, file_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A missing file row is reported as a database error with code 0, not as an empty success.
    if (!*row) return std::unexpected(CatalogError::db(0, fmt::format("no file row with id {}", file_id)));
    auto metadata = stmt->get<std::int64_t>(0);
    auto content = stmt->get<std::optional<std::int64_t>>(1);
    if (!metadata) return std::unexpected(metadata.error());
    if (!content) return std::unexpected(content.error());
    metadata_id = *metadata;
    content_id = *content;
  }
  const std::int64_t now = unix_time_secs();
  // The event runs before content_id is cleared below, so it carries the content the file had
  // before the change, or null when the file was never hashed.
  if (auto done = record_location_event(db, source_id, rel_path, "changed", content_id, size, mtime_ms, now); !done) {
    return done;
  }
  {
    // Clearing content_id with the hashed size and mtime leaves the file with no hash for its
    // bytes; hash_failed goes back to 0 so an earlier failure is not kept for the new bytes.
    auto stmt = db.prepare(
        "UPDATE files SET content_id = NULL, hashed_size = NULL, hashed_mtime_ms = NULL, hash_failed = 0 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, file_id);
    if (auto done = stmt->run(); !done) return done;
  }
  bool shared = false;
  {
    // A metadata row that has a content_id counts as shared: other files bound to that content may
    // show it, so it must not be changed here.
    auto stmt = db.prepare("SELECT content_id IS NOT NULL FROM media_metadata WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, metadata_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::db(0, fmt::format("no metadata row with id {}", metadata_id)));
    auto value = stmt->get<bool>(0);
    if (!value) return std::unexpected(value.error());
    shared = *value;
  }
  if (shared) {
    // The new row starts from empty metadata with only the capture time filled in from the file's
    // mtime, and is stored in state "pending" with the current time.
    auto fresh = insert_pending_metadata(db, apply_file_mtime_capture_time(MediaMetadata{}, mtime_ms), "pending", now);
    if (!fresh) return std::unexpected(fresh.error());
    auto stmt = db.prepare("UPDATE files SET metadata_id = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, *fresh).bind(2, file_id);
    if (auto done = stmt->run(); !done) return done;
  } else {
    // A row with no content is the file's own, so it is reused in place and only its state returns
    // to pending.
    auto stmt = db.prepare("UPDATE media_metadata SET state = 'pending' WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, metadata_id);
    if (auto done = stmt->run(); !done) return done;
  }
  // Thumbnails were made from the old bytes; the function's result is the result of this delete.
  auto stmt = db.prepare("DELETE FROM thumbnails WHERE file_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, file_id);
  return stmt->run();
}

}  // namespace morvane::catalog
