// Reading catalogue sources. One statement template serves both listings:
// with counts it joins the folder's file rows and sums seven counts over
// them; without, it reads no file row at all and every count is 0. Rows of
// every owner are listed. `online` is a property of this machine's file
// system, computed after the rows are read and never stored.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>

#include "morvane/catalog/fingerprint/fingerprint_rows.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::catalog {
namespace {

// The file counts, in the record's order. A file is present while its
// `missing_at` is NULL. Count 7 ("indexed"): hashing failed for good, or the
// content's main fingerprint (vsscd for videos, pdq otherwise) exists for the
// bytes the file still has.
constexpr std::string_view kCountColumns =
    "COALESCE(SUM(CASE WHEN f.missing_at IS NULL AND f.kind = 'photo' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN f.missing_at IS NULL AND f.kind = 'video' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN f.missing_at IS NOT NULL THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN f.missing_at IS NULL THEN f.size ELSE 0 END), 0), "
    "(SELECT COUNT(*) FROM files fe JOIN media_metadata me ON me.id = fe.metadata_id "
    "WHERE fe.source_id = s.id AND fe.missing_at IS NULL AND me.state = 'error'), "
    "COALESCE(SUM(CASE WHEN f.missing_at IS NULL AND f.availability = 'cloud_only' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN f.missing_at IS NULL AND (f.hash_failed = 1 OR ("
    "f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms AND EXISTS (SELECT 1 FROM content_fingerprint cf "
    "WHERE cf.content_id = f.content_id AND cf.algo = CASE WHEN f.kind = 'video' THEN 'vsscd' ELSE 'pdq' END "
    "AND cf.version = {pdq_version}))) THEN 1 ELSE 0 END), 0)";

// Seven literal zeros take the place of the seven count columns, so role through volume_kind keep
// columns 12 to 25 in both forms of the statement.
constexpr std::string_view kNoCounts = "0, 0, 0, 0, 0, 0, 0";
// A LEFT JOIN keeps sources that have no files. Such a source gets one joined row whose file
// columns are NULL. Every CASE then yields 0, or NULL for the size sum, and COALESCE turns the
// NULL into 0.
constexpr std::string_view kFilesJoin = "LEFT JOIN files f ON f.source_id = s.id";

// Reads remote_path when it is set, otherwise path. When ?1 is NULL the filter passes every
// source. GROUP BY s.id folds the joined file rows into one row per source. The order is by
// logical name, or the label when there is none, without regard to case, with id as the tie-break.
constexpr std::string_view kTemplate =
    "SELECT s.id, COALESCE(s.remote_path, s.path), s.label, s.added_at, s.last_scanned_at, {counts}, "
    "s.role, s.logical_name, s.user_label, s.category, s.kind, s.agent_uuid, s.remote_folder_uuid, "
    "s.access_root, s.remote_data_version, s.remote_cursor, s.last_sync_at, v.uuid, v.label, v.kind "
    "FROM sources s {files} LEFT JOIN volume v ON v.id = s.volume_id "
    "WHERE ?1 IS NULL OR s.id = ?1 "
    "GROUP BY s.id "
    "ORDER BY COALESCE(s.logical_name, s.label) COLLATE NOCASE, s.id";

// Each search resumes after the inserted text, so a replacement is not scanned again for the
// placeholder.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The statement text from fixed pieces only; nothing here comes from input.
std::string sources_query(bool with_counts) {
  // {counts} must be replaced first: {pdq_version} only appears inside the count columns. In the
  // no-counts form the version replacement finds nothing and changes nothing.
  std::string sql(kTemplate);
  replace_all(sql, "{counts}", with_counts ? kCountColumns : kNoCounts);
  replace_all(sql, "{files}", with_counts ? kFilesJoin : "");
  replace_all(sql, "{pdq_version}", std::to_string(kFingerprintVersion));
  return sql;
}

// stat follows links, so a link to a directory counts as a directory. Any stat failure, such as a
// path that is not mounted, gives false.
bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads one column and assigns it only on success; on error out is left unchanged.
template <class T>
CatalogResult<void> read_into(const Statement& row, int col, T& out) {
  auto value = row.get<T>(col);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace

std::string_view folder_role_word(FolderRole role) {
  // Any role other than Auxiliary is written as "reference".
  return role == FolderRole::Auxiliary ? "auxiliary" : "reference";
}

CatalogResult<FolderRole> parse_folder_role(std::string_view text) {
  if (text == "reference") return FolderRole::Reference;
  if (text == "auxiliary") return FolderRole::Auxiliary;
  return std::unexpected(CatalogError::other("unknown folder type: " + std::string(text)));
}

// Column indexes follow kTemplate's select list. The && chain stops at the first failed read, and
// r keeps that error.
CatalogResult<Source> read_source_row(const Statement& row) {
  Source s;
  std::string role;
  CatalogResult<void> r;
  (r = read_into(row, 0, s.id)) && (r = read_into(row, 1, s.path)) && (r = read_into(row, 2, s.label)) &&
      (r = read_into(row, 3, s.added_at)) && (r = read_into(row, 4, s.last_scanned_at)) &&
      (r = read_into(row, 5, s.photo_count)) && (r = read_into(row, 6, s.video_count)) &&
      (r = read_into(row, 7, s.missing_count)) && (r = read_into(row, 8, s.total_bytes)) &&
      (r = read_into(row, 9, s.meta_error_count)) && (r = read_into(row, 10, s.cloud_only_count)) &&
      (r = read_into(row, 11, s.indexed_count)) && (r = read_into(row, 12, role)) &&
      (r = read_into(row, 13, s.logical_name)) && (r = read_into(row, 14, s.user_label)) &&
      (r = read_into(row, 15, s.category)) && (r = read_into(row, 16, s.kind)) &&
      (r = read_into(row, 17, s.agent_uuid)) && (r = read_into(row, 18, s.remote_folder_uuid)) &&
      (r = read_into(row, 19, s.access_root)) && (r = read_into(row, 20, s.remote_data_version)) &&
      (r = read_into(row, 21, s.remote_cursor)) && (r = read_into(row, 22, s.last_sync_at)) &&
      (r = read_into(row, 23, s.volume_uuid)) && (r = read_into(row, 24, s.volume_label)) &&
      (r = read_into(row, 25, s.volume_kind));
  if (!r) return std::unexpected(r.error());
  // Unknown role text falls back to Reference instead of failing, unlike parse_folder_role on its
  // own.
  s.role = parse_folder_role(role).value_or(FolderRole::Reference);
  // Set later by list_catalog_sources, after all rows are read.
  s.online = false;
  return s;
}

CatalogResult<std::vector<Source>> list_catalog_sources(Database& db, std::optional<std::int64_t> id,
                                                        bool with_counts) {
  auto stmt = db.prepare(sources_query(with_counts));
  if (!stmt) return std::unexpected(stmt.error());
  // A null id binds NULL, which lists every source.
  stmt->bind(1, id);
  std::vector<Source> sources;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto source = read_source_row(*stmt);
    if (!source) return std::unexpected(source.error());
    sources.push_back(std::move(*source));
  }
  // Only "local" sources can be online. Each one costs a stat of its path, done after the
  // statement has finished stepping.
  for (Source& s : sources) s.online = s.kind == "local" && is_directory(s.path);
  return sources;
}

namespace {

// The id filter together with GROUP BY s.id yields at most one row. An empty result becomes a "no
// such source" error.
CatalogResult<Source> one_source(Database& db, std::int64_t id, bool with_counts) {
  auto sources = list_catalog_sources(db, id, with_counts);
  if (!sources) return std::unexpected(sources.error());
  if (sources->empty()) return std::unexpected(CatalogError::other("no such source: " + std::to_string(id)));
  return std::move(sources->front());
}

}  // namespace

CatalogResult<Source> get_source(Database& db, std::int64_t id) { return one_source(db, id, true); }

// Skips the file join, so every count in the returned source is 0.
CatalogResult<Source> get_source_row(Database& db, std::int64_t id) { return one_source(db, id, false); }

// Converting to plain json stores object keys sorted, so this form does not keep
// serialize_source's key order.
void to_json(nlohmann::json& out, const Source& s) { out = nlohmann::json(serialize_source(s)); }

}  // namespace morvane::catalog
