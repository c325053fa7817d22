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
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/listing/listed_file.h"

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

// Moves the file row `old_file_id` to `new_folder_id` at the listed place:
// writes (or updates) the row there, ties it to the content of `digest` (the
// shared metadata row follows), copies the thumbnail and cached images when a
// thumbnail folder is given, records "moved_between_folders" with reason
// "exact", and only then deletes the old row, its metadata row when no file
// uses it any more, and its cache files. Returns the new row's id. Files
// copied or removed on disk stay so when the caller's transaction is rolled
// back; the rows do not.
CatalogResult<std::int64_t> move_file_between_folders(Database& db, std::int64_t old_file_id,
                                                      std::int64_t new_folder_id, const ListedFile& listed,
                                                      std::span<const std::uint8_t> digest,
                                                      const std::optional<std::filesystem::path>& thumbnail_folder,
                                                      std::int64_t now);

// Copies the cache files of the old uuid onto the new uuid's names, position
// by position, and records the copied thumbnail for the new row. Nothing
// happens when the old row has no thumbnail or the new row has one already.
// Missing or uncopyable files are skipped; only SQL failures are errors.
CatalogResult<void> copy_thumbnail(Database& db, const std::filesystem::path& thumbnail_folder,
                                   std::int64_t old_file_id, std::string_view old_uuid, std::int64_t new_file_id,
                                   std::string_view new_uuid, std::int64_t size, std::int64_t mtime_ms,
                                   std::int64_t now);

}  // namespace morvane::catalog
