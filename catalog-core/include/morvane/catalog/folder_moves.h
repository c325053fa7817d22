// Moves of files between catalogued folders, the move events of the
// location history, and copies of a file's cached thumbnail images.
//
// A file that vanished from one folder while the same bytes appeared in
// another keeps its history: it is written at its new place, tied to the
// content it had (so its shared metadata row follows it), given a copy of its
// thumbnail, and the move is recorded once with both places; only then is
// the old row deleted. None of these operations takes the writer lock or
// begins a transaction: the scan engine calls them under its lock inside its
// own transaction, and a rollback of that transaction undoes their rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/catalog_error.h"
#include "morvane/catalog/database.h"

namespace morvane::catalog {

// The evidence for a move, written as its word into `location_event.reason`.
enum class MoveReason : std::uint8_t {
  Directory = 0,  // "directory": its directory moved as a whole
  ObjectId = 1,   // "object_id": the file-system object identity
  Exact = 2,      // "exact": the exact content digest
  Intent = 3,     // "intent": announced beforehand by the system itself
};

std::string_view move_reason_word(MoveReason reason);

inline constexpr std::string_view kMovedBetweenFoldersEvent = "moved_between_folders";
inline constexpr std::string_view kMovedEvent = "moved";

// One row of `location_event` at the new place naming the old one; `size`,
// `mtime_ms` and `count` stay NULL.
CatalogResult<void> record_move_event(Database& db, std::string_view event, std::int64_t old_source_id,
                                      std::string_view old_rel_path, std::int64_t new_source_id,
                                      std::string_view new_rel_path, std::optional<std::int64_t> content_id,
                                      MoveReason reason, std::int64_t at);

}  // namespace morvane::catalog
