/*
 * Gathers library-wide statistics: file counts and bytes by extension and by kind, missing,
 * cloud-only and metadata-error counts, and the number of sources. It also collects hash and
 * fingerprint coverage per algorithm, the applied schema migration, and the on-disk sizes of the
 * database and thumbnail folder. Each query goes through read_rows, which steps a prepared
 * statement, and read_fields, which copies a row's columns into struct fields in argument order.
 * library_statistics runs the queries one after another and stops at the first error.
 * library_stats_json turns the result into camelCase JSON.
 */
#include "morvane/catalog/statistics/library_statistics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::catalog {
namespace {

// Steps the statement through its rows, reading each with `read`.
template <class T, class Read>
CatalogResult<std::vector<T>> read_rows(Database& db, std::string_view sql, Read read) {
  // Any prepare, step or read failure ends the walk and returns that error; rows read before it
  // are discarded.
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<T> out;
  auto done = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto value = read(row);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Reads the row's columns, in order, into the fields; all or nothing.
template <class Record, class... Fields>
CatalogResult<Record> read_fields(const Statement& row, Fields Record::*... fields) {
  // Every column is read even after one fails, and col advances either way, so each field stays
  // paired with its column; only the first error is returned.
  Record record;
  int col = 0;
  std::optional<CatalogError> failed;
  auto take = [&](auto field) {
    using Value = std::remove_reference_t<decltype(record.*field)>;
    auto value = row.get<Value>(col++);
    if (!value) {
      if (!failed) failed = value.error();
      return;
    }
    record.*field = std::move(*value);
  };
  (take(fields), ...);
  if (failed) return std::unexpected(*failed);
  return record;
}

// Counts only files present on disk. Groups sort by file count descending with ties broken by
// extension, and COALESCE turns a group whose sizes are all NULL into 0 bytes.
CatalogResult<std::vector<TypeTotal>> by_type(Database& db) {
  return read_rows<TypeTotal>(
      db,
      "SELECT ext, kind, COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE missing_at IS NULL "
      "GROUP BY ext, kind ORDER BY COUNT(*) DESC, ext",
      [](const Statement& row) {
        return read_fields(row, &TypeTotal::ext, &TypeTotal::kind, &TypeTotal::count, &TypeTotal::bytes);
      });
}

// The same figures as by_type summed across extensions, one row per kind in kind order;
// library_statistics derives its totals from these rows.
CatalogResult<std::vector<KindTotal>> by_kind(Database& db) {
  return read_rows<KindTotal>(
      db,
      "SELECT kind, COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE missing_at IS NULL GROUP BY kind ORDER BY kind",
      [](const Statement& row) { return read_fields(row, &KindTotal::kind, &KindTotal::count, &KindTotal::bytes); });
}

// Per algorithm, ok counts rows with a value and failed counts rows without one. blake3 rows come
// from the content digest of each present file hashed at its current size and time, plus a NULL
// row for each such file whose hashing failed. Other algorithms come from content_fingerprint
// rows.
CatalogResult<std::vector<HashCoverage>> hash_coverage(Database& db) {
  // SUM over no rows is NULL, but GROUP BY gives no row for an empty
  // relation, so every row has both figures.
  auto rows = read_rows<HashCoverage>(
      db,
      "SELECT algo, SUM(value IS NOT NULL), SUM(value IS NULL) FROM ( "
      "SELECT 'blake3' AS algo, c.exact_digest AS value FROM files f JOIN content c ON c.id = f.content_id "
      "WHERE f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms AND f.missing_at IS NULL "
      "UNION ALL SELECT 'blake3', NULL FROM files f WHERE f.hash_failed = 1 AND f.hashed_size = f.size "
      "AND f.hashed_mtime_ms = f.mtime_ms AND f.missing_at IS NULL "
      "UNION ALL SELECT h.algo, h.value FROM files f JOIN content_fingerprint h ON h.content_id = f.content_id "
      "WHERE f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms AND f.missing_at IS NULL "
      ") GROUP BY algo ORDER BY algo",
      [](const Statement& row) {
        return read_fields(row, &HashCoverage::algo, &HashCoverage::ok, &HashCoverage::failed);
      });
  if (!rows) return rows;
  // With no blake3 row at all, one is added with zero counts and the list is re-sorted, so blake3
  // always appears; for example, only "pdq" becomes "blake3", "pdq".
  const bool has_blake3 = std::ranges::any_of(*rows, [](const HashCoverage& h) { return h.algo == "blake3"; });
  if (!has_blake3) {
    rows->push_back({"blake3", 0, 0});
    // SQLite's ORDER BY on text is byte order, as std::string's comparison.
    std::ranges::stable_sort(*rows, {}, &HashCoverage::algo);
  }
  return rows;
}

CatalogResult<SchemaStatus> schema_status(Database& db) {
  // Only the catalog migration group is consulted; last_migration and applied_at stay unset when
  // no migration is reported as latest.
  const std::array<MigrationGroup, 1> groups = {MigrationGroup{"catalog", catalog_migrations()}};
  auto report = list_applied_migrations(db, groups);
  if (!report) return std::unexpected(report.error());
  SchemaStatus status;
  status.version = report->summary;
  if (report->latest) {
    status.last_migration = report->latest->file_name;
    status.applied_at = report->latest->applied_at;
  }
  return status;
}

// The text after the last dot; none when that dot starts the name.
bool is_thumbnail_name(std::string_view name) {
  // Case-sensitive: "a.webp" and "b.jpg" count, while "a.WEBP", "a.jpeg" and ".webp" do not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "webp" || ext == "jpg";
}

// `dir` is an open directory descriptor, owned (and closed) here.
void measure_into(int dir, ThumbnailFolderSize& size) {
  // On success the stream owns dir, and closedir below releases it; on failure dir is closed here
  // so it is not leaked.
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Skipping these entries keeps the walk from revisiting the folder or climbing to its parent.
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link is neither a regular file nor a folder
    // and is skipped.
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The type as the listing gave it: a file whose size cannot be read
      // still counts, with no bytes.
      if (entry->d_type == DT_REG && is_thumbnail_name(name)) ++size.files;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      if (is_thumbnail_name(name)) {
        ++size.files;
        size.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail on a link. A folder that cannot be opened is skipped, and a
      // child that opens is owned and closed by the recursive call.
      const int child = ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) measure_into(child, size);
    }
  }
  ::closedir(stream);
}

}  // namespace

// Files without a media_metadata row are left out by the inner join. The aggregate yields one row
// even on an empty table, where COALESCE turns each NULL sum into 0.
CatalogResult<FileStateCounts> count_file_states(Database& db) {
  auto rows = read_rows<FileStateCounts>(
      db,
      "SELECT COALESCE(SUM(f.missing_at IS NOT NULL), 0), "
      "COALESCE(SUM(f.missing_at IS NULL AND f.availability = 'cloud_only'), 0), "
      "COALESCE(SUM(f.missing_at IS NULL AND m.state = 'error'), 0) "
      "FROM files f JOIN media_metadata m ON m.id = f.metadata_id",
      [](const Statement& row) {
        return read_fields(row, &FileStateCounts::missing, &FileStateCounts::cloud_only,
                           &FileStateCounts::meta_errors);
      });
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? FileStateCounts{} : rows->front();
}

CatalogResult<std::int64_t> count_sources(Database& db) {
  auto rows = read_rows<std::int64_t>(db, "SELECT COUNT(*) FROM sources",
                                      [](const Statement& row) { return row.get<std::int64_t>(0); });
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front();
}

ThumbnailFolderSize measure_thumbnail_folder(const std::filesystem::path& folder) {
  ThumbnailFolderSize size;
  // The folder itself may be a link; nothing below it is followed.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) measure_into(dir, size);
  return size;
}

// Adds the sizes of the database file and its -wal and -shm companions; any of them that stat
// cannot read, such as a missing one, adds nothing.
std::uint64_t database_file_bytes(const std::filesystem::path& database) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = database;
    file += suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Runs each query in turn and returns the first error; the thumbnail folder and database sizes are
// measured on disk and never fail. total_files and total_media_bytes are summed from by_kind, so
// they cover present files only.
CatalogResult<LibraryStats> library_statistics(Database& db, const LibraryStatisticsPaths& paths) {
  LibraryStats stats;
  auto types = by_type(db);
  if (!types) return std::unexpected(types.error());
  auto kinds = by_kind(db);
  if (!kinds) return std::unexpected(kinds.error());
  auto states = count_file_states(db);
  if (!states) return std::unexpected(states.error());
  auto sources = count_sources(db);
  if (!sources) return std::unexpected(sources.error());
  auto coverage = hash_coverage(db);
  if (!coverage) return std::unexpected(coverage.error());

  const ThumbnailFolderSize thumbs = measure_thumbnail_folder(paths.thumbnails);
  // Paths are converted to UTF-8 lossily, so names with invalid bytes still produce a string.
  stats.library_dir = base::utf8_lossy(paths.library_dir.native());
  stats.db_path = base::utf8_lossy(paths.database.native());
  stats.thumbs_dir = base::utf8_lossy(paths.thumbnails.native());
  stats.db_bytes = database_file_bytes(paths.database);
  stats.thumbs_bytes = thumbs.bytes;
  stats.thumbs_files = thumbs.files;

  auto schema = schema_status(db);
  if (!schema) return std::unexpected(schema.error());

  stats.by_type = std::move(*types);
  stats.by_kind = std::move(*kinds);
  stats.missing = states->missing;
  stats.cloud_only = states->cloud_only;
  stats.meta_errors = states->meta_errors;
  stats.sources = *sources;
  stats.fingerprints = std::move(*coverage);
  for (const KindTotal& k : stats.by_kind) {
    stats.total_files += k.count;
    stats.total_media_bytes += k.bytes;
  }
  stats.schema = std::move(*schema);
  return stats;
}

// ordered_json keeps insertion order, so keys come out in the order assigned here; a missing last
// migration or applied time becomes null.
nlohmann::ordered_json library_stats_json(const LibraryStats& s) {
  using Json = nlohmann::ordered_json;
  Json by_kind = Json::array();
  for (const KindTotal& k : s.by_kind) by_kind.push_back(Json{{"kind", k.kind}, {"count", k.count}, {"bytes", k.bytes}});
  Json by_type = Json::array();
  for (const TypeTotal& t : s.by_type) {
    by_type.push_back(Json{{"ext", t.ext}, {"kind", t.kind}, {"count", t.count}, {"bytes", t.bytes}});
  }
  Json fingerprints = Json::array();
  for (const HashCoverage& h : s.fingerprints) {
    fingerprints.push_back(Json{{"algo", h.algo}, {"ok", h.ok}, {"failed", h.failed}});
  }
  Json schema = Json::object();
  schema["version"] = s.schema.version;
  schema["lastMigration"] = s.schema.last_migration ? Json(*s.schema.last_migration) : Json(nullptr);
  schema["appliedAt"] = s.schema.applied_at ? Json(*s.schema.applied_at) : Json(nullptr);

  Json out = Json::object();
  out["libraryDir"] = s.library_dir;
  out["dbPath"] = s.db_path;
  out["thumbsDir"] = s.thumbs_dir;
  out["dbBytes"] = s.db_bytes;
  out["thumbsBytes"] = s.thumbs_bytes;
  out["thumbsFiles"] = s.thumbs_files;
  out["sources"] = s.sources;
  out["totalFiles"] = s.total_files;
  out["totalMediaBytes"] = s.total_media_bytes;
  out["missing"] = s.missing;
  out["cloudOnly"] = s.cloud_only;
  out["metaErrors"] = s.meta_errors;
  out["byKind"] = std::move(by_kind);
  out["byType"] = std::move(by_type);
  out["fingerprints"] = std::move(fingerprints);
  out["schema"] = std::move(schema);
  return out;
}

}  // namespace morvane::catalog
