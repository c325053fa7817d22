// Move events of the location history: one row at the new place that names
// the old place and the evidence, written by moves between folders and by the
// scan engine's relocation inside one folder alike.
#include "morvane/catalog/sources/folder_moves.h"

namespace morvane::catalog {

std::string_view move_reason_word(MoveReason reason) {
  switch (reason) {
    case MoveReason::Directory: return "directory";
    case MoveReason::ObjectId: return "object_id";
    case MoveReason::Exact: return "exact";
    case MoveReason::Intent: return "intent";
  }
  return "exact";
}

CatalogResult<void> record_move_event(Database& db, std::string_view event, std::int64_t old_source_id,
                                      std::string_view old_rel_path, std::int64_t new_source_id,
                                      std::string_view new_rel_path, std::optional<std::int64_t> content_id,
                                      MoveReason reason, std::int64_t at) {
  // One event per moved file during a scan's relocation: kept prepared.
  auto cached = db.prepare_cached(
      "INSERT INTO location_event (source_id, rel_path, event, content_id, at, old_source_id, old_rel_path, "
      "reason, count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!cached) return std::unexpected(cached.error());
  Statement* stmt = &**cached;
  stmt->bind(1, new_source_id)
      .bind(2, new_rel_path)
      .bind(3, event)
      .bind(4, content_id)
      .bind(5, at)
      .bind(6, old_source_id)
      .bind(7, old_rel_path)
      .bind(8, move_reason_word(reason))
      .bind_null(9);
  return stmt->run();
}

}  // namespace morvane::catalog
