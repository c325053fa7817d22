// The catalogue's complete description of one catalogued file, as every
// reader receives it: the file row, where the file is, its capture metadata
// and the digest of its bytes.
//
// kFileRecordSelect is a fixed SELECT without a WHERE clause; a reader
// appends " WHERE ..." and turns every row with read_file_record. The join
// on media_metadata is inner, so a row without a metadata row is never
// returned; the join on content is outer (no link: no digest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/vault_mark.h"
#include "morvane/catalog/metadata/media_metadata.h"

namespace morvane::catalog {

struct FileRecord {
  std::int64_t id = 0;
  std::string uuid;  // "" when the row has none
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string full_path;
  std::string name;
  std::string ext;
  std::string kind;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string availability;
  // The capture metadata row; its `error` is the row's metadata error.
  MediaMetadata metadata;
  std::string meta_state;
  std::int64_t scanned_at = 0;
  std::optional<std::int64_t> missing_at;
  std::optional<std::string> content_hash;  // lower-case hex
  std::optional<std::int64_t> hash_verified_at;
  // The file's vault mark; never filled by read_file_record.
  std::optional<VaultMark> vault;

  bool operator==(const FileRecord&) const = default;
};

// The shared SELECT of 46 columns, ending after
// "LEFT JOIN content c ON c.id = f.content_id".
extern const std::string_view kFileRecordSelect;

// One row of a statement that begins with kFileRecordSelect. A NULL in a
// required column, a value of the wrong storage type or invalid UTF-8 text
// fails with Db; no partial record.
CatalogResult<FileRecord> read_file_record(const Statement& row);

// Where a file is: the folder root joined with the relative path, by the
// root's own separator convention ("://" locators and "/" roots with "/",
// Windows-form roots of remote agents with "\").
std::string compose_full_path(std::string_view root, std::string_view rel_path);

// Present, not displaced, local files of one folder (every folder when
// none), in ascending id order; all or nothing.
CatalogResult<std::vector<FileRecord>> list_verifiable_files(Database& db, std::optional<std::int64_t> source_id);

// One file by its id; Other "no such file: <id>" when no record has it (a
// file without a metadata row has none).
CatalogResult<FileRecord> file_record_by_id(Database& db, std::int64_t id);

// One file by its folder and uuid, or nothing.
CatalogResult<std::optional<FileRecord>> get_file_record(Database& db, std::int64_t source_id, std::string_view uuid);

}  // namespace morvane::catalog
