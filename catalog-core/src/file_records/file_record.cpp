// The shared file-record query and its row reader.
//
// Every column is read by position with a strict storage type: integers
// only from INTEGER, doubles from REAL or INTEGER, texts only from valid
// UTF-8 TEXT, the digest only from a BLOB. The first column that fails ends
// the read; no partial record is returned.
#include "morvane/catalog/file_records/file_record.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "morvane/base/text/hex.h"
#include "morvane/base/text/utf8.h"

namespace morvane::catalog {

// Each caller appends its own WHERE clause to this query. The 46 columns are read by position in
// read_file_record, so adding, removing or moving one means changing kColumns and every index
// after it. A NULL uuid reads as an empty string. The root is access_root if set, then
// remote_path, then path. The inner joins leave out any file without a sources or media_metadata
// row. The LEFT JOIN on content keeps files that have no content row, and their digest column is
// then NULL.
const std::string_view kFileRecordSelect =
    "SELECT f.id, COALESCE(f.uuid, ''), f.source_id, f.rel_path, COALESCE(s.access_root, s.remote_path, s.path), "
    "f.name, f.ext, f.kind, f.size, f.mtime_ms, f.availability, m.taken_at, m.taken_source, m.width, m.height, "
    "m.orientation, m.duration_secs, m.make, m.model, m.lens, m.iso, m.f_number, m.exposure_time, m.focal_length, "
    "m.flash, m.subject_distance, m.gps_lat, m.gps_lon, m.gps_alt, m.gps_img_direction, m.gps_img_direction_ref, "
    "m.original_file_name, m.sequence_number, m.camera_serial_number, m.image_unique_id, m.software, "
    "m.color_space, m.content_identifier, m.mime_type, m.quality, m.state, m.error, f.scanned_at, f.missing_at, "
    "c.exact_digest, f.last_hash_verified_at "
    "FROM files f JOIN sources s ON s.id = f.source_id JOIN media_metadata m ON m.id = f.metadata_id "
    "LEFT JOIN content c ON c.id = f.content_id";

namespace {

// Must match the column count of kFileRecordSelect, so that indices 0 to 45 are all in range.
constexpr int kColumns = 46;

// Reads columns in turn, keeping the first failure.
class RowReader {
 public:
  // Keeps a reference only, so the statement must stay on the same row until reading ends.
  explicit RowReader(const Statement& row) : row_(row) {}

  // Once an error is stored, later calls return at once and leave their targets as they were.
  template <class T>
  void read(int col, T& out) {
    if (error_) return;
    // Text types get an extra UTF-8 check on top of the statement's own type check. A NULL
    // optional string has nothing to check and passes.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
      auto v = row_.get<T>(col);
      if (!v) return fail(v.error());
      const std::string* text = nullptr;
      if constexpr (std::is_same_v<T, std::string>) text = &*v;
      else text = *v ? &**v : nullptr;
      if (text && !base::is_valid_utf8(*text)) {
        return fail(CatalogError::db(SQLITE_MISMATCH, fmt::format("column {} holds text that is not valid UTF-8", col)));
      }
      // The target is assigned only after the check passes, so a rejected column never reaches the
      // record.
      out = std::move(*v);
    } else {
      auto v = row_.get<T>(col);
      if (!v) return fail(v.error());
      out = std::move(*v);
    }
  }

  const std::optional<CatalogError>& error() const { return error_; }

 private:
  void fail(CatalogError e) { error_ = std::move(e); }
  const Statement& row_;
  std::optional<CatalogError> error_;
};

// Root forms taken as Windows paths: "\\\\server\\share" (UNC), "C:\\Photos" or "c:" (drive
// letter), or any root with a backslash and no forward slash, such as "Photos\\2020". "/home/a\\b"
// is not one, because it contains '/'.
bool is_windows_form(std::string_view root) {
  if (root.size() >= 2) {
    if (root[0] == '\\' && root[1] == '\\') return true;
    const char c = root[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && root[1] == ':') return true;
  }
  return root.find('\\') != std::string_view::npos && root.find('/') == std::string_view::npos;
}

std::string_view strip_trailing(std::string_view s, char sep) {
  while (!s.empty() && s.back() == sep) s.remove_suffix(1);
  return s;
}

}  // namespace

// A root containing "://" is never treated as a Windows path. For example, root "C:\\Photos\\"
// with rel_path "/2020/a.jpg" gives "C:\\Photos\\2020\\a.jpg", and root "/mnt/p/" with rel_path
// "x/y" gives "/mnt/p/x/y". Root "/" with "a" becomes "" + "/" + "a" = "/a".
std::string compose_full_path(std::string_view root, std::string_view rel_path) {
  const bool windows = root.find("://") == std::string_view::npos && is_windows_form(root);
  // On Linux "\" is an ordinary name character: only a Windows-form root (a
  // remote agent's folder) treats it as a separator.
  std::string_view rest = rel_path;
  while (!rest.empty() && (rest.front() == '/' || (windows && rest.front() == '\\'))) rest.remove_prefix(1);
  // A rel_path made only of separators, or an empty one, yields the root unchanged.
  if (rest.empty()) return std::string(root);
  if (windows) {
    std::string out(strip_trailing(root, '\\'));
    out += '\\';
    for (char c : rest) out += c == '/' ? '\\' : c;
    return out;
  }
  std::string out(strip_trailing(root, '/'));
  out += '/';
  out += rest;
  return out;
}

CatalogResult<FileRecord> read_file_record(const Statement& row) {
  // Checked first so that a short row fails with a single range error instead of failing on the
  // first missing column.
  if (row.column_count() < kColumns) {
    return std::unexpected(CatalogError::db(
        SQLITE_RANGE, fmt::format("column index out of range: the row has {} columns, {} are read", row.column_count(),
                                  kColumns)));
  }
  FileRecord r;
  MediaMetadata& m = r.metadata;
  std::string root;
  std::optional<Blob> digest;
  RowReader in(row);
  in.read(0, r.id);
  in.read(1, r.uuid);
  in.read(2, r.source_id);
  in.read(3, r.rel_path);
  in.read(4, root);
  in.read(5, r.name);
  in.read(6, r.ext);
  in.read(7, r.kind);
  in.read(8, r.size);
  in.read(9, r.mtime_ms);
  in.read(10, r.availability);
  in.read(11, m.taken_at);
  in.read(12, m.taken_source);
  in.read(13, m.width);
  in.read(14, m.height);
  in.read(15, m.orientation);
  in.read(16, m.duration_secs);
  in.read(17, m.make);
  in.read(18, m.model);
  in.read(19, m.lens);
  in.read(20, m.iso);
  in.read(21, m.f_number);
  in.read(22, m.exposure_time);
  in.read(23, m.focal_length);
  in.read(24, m.flash);
  in.read(25, m.subject_distance);
  in.read(26, m.gps_lat);
  in.read(27, m.gps_lon);
  in.read(28, m.gps_alt);
  in.read(29, m.gps_img_direction);
  in.read(30, m.gps_img_direction_ref);
  in.read(31, m.original_file_name);
  in.read(32, m.sequence_number);
  in.read(33, m.camera_serial_number);
  in.read(34, m.image_unique_id);
  in.read(35, m.software);
  in.read(36, m.color_space);
  in.read(37, m.content_identifier);
  in.read(38, m.mime_type);
  in.read(39, m.quality);
  in.read(40, r.meta_state);
  in.read(41, m.error);
  in.read(42, r.scanned_at);
  in.read(43, r.missing_at);
  in.read(44, digest);
  in.read(45, r.hash_verified_at);
  if (in.error()) return std::unexpected(*in.error());
  // No content row means no digest, and content_hash then stays unset. Otherwise the blob becomes
  // a hex string.
  if (digest) r.content_hash = base::to_hex(*digest);
  r.full_path = compose_full_path(root, r.rel_path);
  return r;
}

namespace {

// Stops at the first row that fails and returns only that error; rows already read are discarded.
CatalogResult<std::vector<FileRecord>> collect(Statement& stmt) {
  std::vector<FileRecord> out;
  auto read = for_each_row(stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto record = read_file_record(row);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

// A null source_id binds SQL NULL, which makes "?1 IS NULL" true, so files from every source are
// listed.
CatalogResult<std::vector<FileRecord>> list_verifiable_files(Database& db, std::optional<std::int64_t> source_id) {
  auto stmt = db.prepare(std::string(kFileRecordSelect) +
                         " WHERE f.missing_at IS NULL AND f.displaced_path IS NULL AND f.availability = 'local' "
                         "AND (?1 IS NULL OR f.source_id = ?1) ORDER BY f.id");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  return collect(*stmt);
}

CatalogResult<FileRecord> file_record_by_id(Database& db, std::int64_t id) {
  auto stmt = db.prepare(std::string(kFileRecordSelect) + " WHERE f.id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  // Steps once and reads the current row. An id that matches nothing is an error here, unlike
  // get_file_record.
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CatalogError::other("no such file: " + std::to_string(id)));
  return read_file_record(*stmt);
}

CatalogResult<std::optional<FileRecord>> get_file_record(Database& db, std::int64_t source_id, std::string_view uuid) {
  auto stmt = db.prepare(std::string(kFileRecordSelect) + " WHERE f.source_id = ?1 AND f.uuid = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id).bind(2, uuid);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No match is an empty optional rather than an error. Only the first matching row is read.
  if (!*row) return std::optional<FileRecord>{};
  auto record = read_file_record(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<FileRecord>{std::move(*record)};
}

}  // namespace morvane::catalog
