// Moves of files between catalogued folders, the move events of the
// location history, and copies of a file's cached thumbnail images.
//
// A file that vanished from one folder while the same bytes appeared in
// another keeps its history: it is written at its new place, tied to the
// content it had (so its shared metadata row follows it), given a copy of its
// thumbnail, and the move is recorded once with both places; only then is
// the old row deleted. None of these operations takes the writer lock or
// begins a transaction: the scan engine calls them under its lock inside its
// own transaction, and a rollback of that transaction undoes their rows. The
// old cache files go only after that transaction commits (StaleCacheFiles).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Cache files of rows deleted inside a transaction. They are removed only
// once that transaction has committed: a rollback brings the rows back, and
// their thumbnails, previews and posters must still be there.
class StaleCacheFiles {
 public:
  void add(std::string uuid);
  bool empty() const { return uuids_.empty(); }
  // After the commit: removes the cache files of every uuid added, then
  // forgets them.
  void remove_from(const std::filesystem::path& thumbnail_folder);

 private:
  std::vector<std::string> uuids_;
};

// The row a file leaves behind when it moves to another folder, read before
// it is deleted.
struct MovedRow {
  std::int64_t file_id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string uuid;  // "" when the row has none
  std::optional<std::int64_t> metadata_id;
};
// Db error when the row is gone.
CatalogResult<MovedRow> read_moved_row(Database& db, std::int64_t file_id);

// The row that holds the file at its new place.
struct MoveTarget {
  std::int64_t file_id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string uuid;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> content_id;
};

// Hands the old row's history over to the target and deletes the old row:
// copies its thumbnail and cached images onto the target when a thumbnail
// folder is given, records "moved_between_folders" with reason "exact", and
// deletes the old row and its metadata row when no file uses it any more.
// The old row's cache files are only added to `stale`. Every move between
// folders ends here, whichever way it was found.
CatalogResult<void> retire_moved_row(Database& db, const MovedRow& old, const MoveTarget& target,
                                     const std::optional<std::filesystem::path>& thumbnail_folder,
                                     std::int64_t now, StaleCacheFiles& stale);

// Moves the file row `old_file_id` to `new_folder_id` at the listed place:
// writes (or updates) the row there, ties it to the content of `digest` (the
// shared metadata row follows), then retires the old row (retire_moved_row).
// Returns the new row's id. The old cache files are left to the caller
// through `stale`; files copied on disk stay when the caller's transaction
// is rolled back, the rows do not.
CatalogResult<std::int64_t> move_file_between_folders(Database& db, std::int64_t old_file_id,
                                                      std::int64_t new_folder_id, const ListedFile& listed,
                                                      std::span<const std::uint8_t> digest,
                                                      const std::optional<std::filesystem::path>& thumbnail_folder,
                                                      std::int64_t now, StaleCacheFiles& stale);

// Copies the cache files of the old uuid onto the new uuid's names, position
// by position, and records the copied thumbnail for the new row. Nothing
// happens when the old row has no thumbnail or the new row has one already.
// Missing or uncopyable files are skipped; only SQL failures are errors.
CatalogResult<void> copy_thumbnail(Database& db, const std::filesystem::path& thumbnail_folder,
                                   std::int64_t old_file_id, std::string_view old_uuid, std::int64_t new_file_id,
                                   std::string_view new_uuid, std::int64_t size, std::int64_t mtime_ms,
                                   std::int64_t now);

}  // namespace morvane::catalog
