// What the catalogue records of each observed file: its `files` row, the
// tie to the bytes it held when hashed (`content`), the metadata row shared
// by every file of the same bytes, the automatic asset of a new content, and
// the history of a path in `location_event`.
//
// A file's content link is valid only while the row's size and mtime equal
// the hashed ones: linking is guarded by them and upsert_file clears the
// link as soon as either changes. Only set_files_missing begins a
// transaction; the other writers run inside the caller's, under the
// catalogue's writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/metadata/media_metadata.h"

namespace morvane::catalog {

// One listed file as the scan engine hands it to upsert_file.
struct FileObservation {
  std::string rel_path;  // below the folder root, "/"-separated
  std::string name;
  std::string ext;
  bool is_video = false;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string availability = "local";  // or "cloud_only"
  MediaMetadata metadata;
  std::string metadata_state = "pending";  // "skipped" for cloud-only files
  std::int64_t scanned_at = 0;             // seconds
};

// Writes the row of (folder, rel_path) and returns its id. A new path gets a
// fresh uuid and its own metadata row. A known path with a new size or mtime
// loses its content link (event "changed" when it had one); a missing path
// comes back (event "restored"). A metadata row shared with other files of
// the same bytes is never overwritten by one file's observation.
CatalogResult<std::int64_t> upsert_file(Database& db, std::int64_t source_id, const FileObservation& file);

// The catalogue's own content row for (blake3, digest, size), created when
// absent.
CatalogResult<std::int64_t> ensure_content(Database& db, std::span<const std::uint8_t> digest, std::int64_t size);

// Links the file to the content only while its row still has `size` and
// `mtime_ms` (otherwise does nothing, successfully); merges the file's
// metadata into the content's one row; gives a new content its automatic
// asset and pairs live captures.
CatalogResult<void> link_file_content(Database& db, std::int64_t file_id, std::int64_t content_id, std::int64_t size,
                                      std::int64_t mtime_ms, std::int64_t now);

// The digest of the file's content while the hash still matches the row.
CatalogResult<std::optional<Blob>> current_file_digest(Database& db, std::int64_t file_id);

// `missing_since` present marks the file missing (or refreshes the time),
// absent marks it present; an event is written when the state changes. No
// row: nothing happens.
CatalogResult<void> set_file_missing(Database& db, std::int64_t file_id, std::optional<std::int64_t> missing_since,
                                     std::int64_t at);
CatalogResult<void> set_file_missing_now(Database& db, std::int64_t file_id);
// All or nothing, in a transaction of its own.
CatalogResult<void> set_files_missing(Database& db, const std::vector<std::int64_t>& file_ids, std::int64_t at);

CatalogResult<void> record_location_event(Database& db, std::int64_t source_id, std::string_view rel_path,
                                          std::string_view event, std::optional<std::int64_t> content_id,
                                          std::optional<std::int64_t> size, std::optional<std::int64_t> mtime_ms,
                                          std::int64_t at);

}  // namespace morvane::catalog
