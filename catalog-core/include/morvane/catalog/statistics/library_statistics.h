// What a library holds, as its report shows it: present files and bytes by
// kind and by file type, missing, cloud-only and unreadable files, sources,
// how many present files carry a content hash and each fingerprint, the
// size of the database files and of the thumbnail store, and the schema's
// migration state. Reads only (listing the migrations creates an absent
// schema_migrations table); no transaction spans the statements, so figures
// read while a scan commits may come from two states of the catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

struct KindTotal {
  std::string kind;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  bool operator==(const KindTotal&) const = default;
};

struct TypeTotal {
  std::string ext;
  std::string kind;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  bool operator==(const TypeTotal&) const = default;
};

// Files, not contents: a content shared by three present files counts three
// times, and every stored version of an algorithm counts for itself.
struct HashCoverage {
  std::string algo;
  std::int64_t ok = 0;      // files with a value
  std::int64_t failed = 0;  // files whose attempt failed
  bool operator==(const HashCoverage&) const = default;
};

struct SchemaStatus {
  std::string version;  // "catalog 10"
  std::optional<std::string> last_migration;
  std::optional<std::int64_t> applied_at;
  bool operator==(const SchemaStatus&) const = default;
};

struct LibraryStats {
  std::string library_dir;
  std::string db_path;
  std::string thumbs_dir;
  std::uint64_t db_bytes = 0;
  std::uint64_t thumbs_bytes = 0;
  std::uint64_t thumbs_files = 0;
  std::int64_t sources = 0;
  std::int64_t total_files = 0;        // present files
  std::int64_t total_media_bytes = 0;  // their bytes
  std::int64_t missing = 0;
  std::int64_t cloud_only = 0;
  std::int64_t meta_errors = 0;
  std::vector<KindTotal> by_kind;       // by kind ascending
  std::vector<TypeTotal> by_type;       // most frequent first, then extension
  std::vector<HashCoverage> fingerprints;  // by algo, always with "blake3"
  SchemaStatus schema;
};

// The folders and file a library's figures are taken from.
struct LibraryStatisticsPaths {
  std::filesystem::path library_dir;
  std::filesystem::path database;
  std::filesystem::path thumbnails;
};

// The first database failure ends the call with nothing of what was read;
// the file-system figures never fail it.
CatalogResult<LibraryStats> library_statistics(Database& db, const LibraryStatisticsPaths& paths);

struct FileStateCounts {
  std::int64_t missing = 0;
  std::int64_t cloud_only = 0;
  std::int64_t meta_errors = 0;
  bool operator==(const FileStateCounts&) const = default;
};

// Missing files, present cloud-only files and present files whose metadata
// reading failed; a file without a metadata row counts in none.
CatalogResult<FileStateCounts> count_file_states(Database& db);

CatalogResult<std::int64_t> count_sources(Database& db);

struct ThumbnailFolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  bool operator==(const ThumbnailFolderSize&) const = default;
};

// Regular files named *.webp or *.jpg (case-sensitive) in the folder and
// below, without following links below it; unreadable entries are skipped
// and a file whose size cannot be read counts with 0 bytes.
ThumbnailFolderSize measure_thumbnail_folder(const std::filesystem::path& folder);

// Bytes of the database file and its "-wal" and "-shm" files; an absent or
// unreadable one adds 0.
std::uint64_t database_file_bytes(const std::filesystem::path& database);

// The record's JSON form: keys in field order, in the page's camelCase.
nlohmann::ordered_json library_stats_json(const LibraryStats& stats);

}  // namespace morvane::catalog
