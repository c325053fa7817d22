/*
 * Builds the rows of synchronized catalog tables that leave this agent, plus the counts and
 * version number a sync needs. A fixed list of descriptors gives each table its parent links and
 * the columns that identify a row, and sync_table_descriptor finds a descriptor by name.
 * read_table_rows asks the database for the table's columns and drops the ones that never travel.
 * It then reads the requested ids in chunks, rewriting rows copied from another owner so their ids
 * and references come out as that owner's origin ids. Every value becomes a protocol message, and
 * every row carries its sync_version.
 */
#include "morvane/agent/sync/table_rows.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Parent links pair a column of the child table with the table whose id it holds; copied_select
// rewrites these columns to the parent's origin_id.
constexpr std::array<ColumnReference, 1> kContentParent{{{"content_id", "content"}}};
constexpr std::array<ColumnReference, 3> kFileParents{
    {{"source_id", "sources"}, {"content_id", "content"}, {"metadata_id", "media_metadata"}}};
constexpr std::array<ColumnReference, 1> kFileParent{{{"file_id", "files"}}};

// Key column sets name the columns that identify a row of each table; only sources has a volume
// column.
constexpr std::array<std::string_view, 1> kPathKey{"path"};
constexpr std::array<std::string_view, 3> kContentKey{"exact_algo", "exact_digest", "size_bytes"};
constexpr std::array<std::string_view, 1> kContentIdKey{"content_id"};
constexpr std::array<std::string_view, 2> kFileKey{"source_id", "rel_path"};
constexpr std::array<std::string_view, 3> kFingerprintKey{"content_id", "algo", "version"};
constexpr std::array<std::string_view, 1> kFileIdKey{"file_id"};
constexpr std::array<std::string_view, 1> kRunKey{"run_id"};
constexpr std::array<std::string_view, 1> kFolderKey{"folder_uuid"};
constexpr std::array<std::string_view, 1> kVolumeColumn{"volume_id"};

using protocol::SyncTable;
const std::array<SyncTableDescriptor, 9> kDescriptors{{
    {SyncTable::Sources, "sources", {}, {}, kPathKey, kVolumeColumn},
    {SyncTable::Content, "content", {}, {}, kContentKey, {}},
    {SyncTable::MediaMetadata, "media_metadata", kContentParent, {}, kContentIdKey, {}},
    {SyncTable::Files, "files", kFileParents, {}, kFileKey, {}},
    {SyncTable::ContentFingerprint, "content_fingerprint", kContentParent, {}, kFingerprintKey, {}},
    {SyncTable::Thumbnails, "thumbnails", kFileParent, {}, kFileIdKey, {}},
    {SyncTable::IntegrityRuns, "integrity_runs", {}, {}, kRunKey, {}},
    {SyncTable::IntegrityFindings, "integrity_findings", {}, kFileParent, {}, {}},
    {SyncTable::FolderSummaries, "folder_summaries", {}, {}, kFolderKey, {}},
}};

// Each statement binds the owner as ?1 and up to this many ids after it, so 1,234 ids are read in
// chunks of 500, 500 and 234.
constexpr std::size_t kIdsPerStatement = 500;

// Local bookkeeping columns are left out of every row sent; served_columns drops the same four
// names.
bool never_travels(std::string_view column) {
  return column == "owner_id" || column == "origin_id" || column == "displaced_by" || column == "displaced_path";
}

const ColumnReference* find_reference(std::span<const ColumnReference> references, std::string_view column) {
  const auto found = std::ranges::find(references, column, &ColumnReference::column);
  return found == references.end() ? nullptr : &*found;
}

// How a copied row's column is read so that it leaves under its owner's ids.
std::string copied_select(const SyncTableDescriptor& table, const std::string& column) {
  if (column == "id") return "t.origin_id";
  // When displaced_path is set, it is sent in place of rel_path.
  if (table.name == "files" && column == "rel_path") return "COALESCE(t.displaced_path, t.rel_path)";
  // A foreign key becomes the parent's origin_id, and the subquery yields NULL when no such parent
  // row exists.
  if (const auto* key = find_reference(table.foreign_keys, column)) {
    return "(SELECT origin_id FROM " + quote_identifier(key->parent_table) + " WHERE id = t." +
           quote_identifier(column) + ")";
  }
  // A loose reference falls back to 0 when the parent row is gone: file_id 7 whose files row has
  // origin_id 42 leaves as 42, while a deleted file 7 leaves as 0.
  if (const auto* loose = find_reference(table.loose_references, column)) {
    return "COALESCE((SELECT origin_id FROM " + quote_identifier(loose->parent_table) + " WHERE id = t." +
           quote_identifier(column) + "), 0)";
  }
  return "t." + quote_identifier(column);
}

}  // namespace

const SyncTableDescriptor* sync_table_descriptor(std::string_view name) {
  const auto found = std::ranges::find(kDescriptors, name, &SyncTableDescriptor::name);
  return found == kDescriptors.end() ? nullptr : &*found;
}

// Each variant alternative maps to one field of the message; the last branch takes whatever
// remains as a byte range and sends it as a blob.
pb::SqlValue sql_value_message(SqlValue&& value) {
  pb::SqlValue out;
  std::visit(
      [&](auto&& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          out.set_null(true);
        else if constexpr (std::is_same_v<V, std::int64_t>)
          out.set_integer(v);
        else if constexpr (std::is_same_v<V, double>)
          out.set_real(v);
        else if constexpr (std::is_same_v<V, std::string>)
          out.set_text(std::move(v));
        else
          out.set_blob(std::string(v.begin(), v.end()));
      },
      std::move(value));
  return out;
}

AgentResult<pb::TableRows> read_table_rows(catalog::Database& db, const SyncTableDescriptor& table, std::int64_t owner,
                                           std::span<const std::int64_t> ids) {
  auto all_columns = table_column_names(db, table.table);
  if (!all_columns) return fail(std::move(all_columns.error()));
  pb::TableRows out;
  out.set_table(std::string(table.name));
  std::vector<std::string> selects;
  int version_at = -1;
  for (auto& column : *all_columns) {
    if (never_travels(column)) continue;
    // version_at counts positions in the select list, not in the table, because skipped columns
    // shift them: id, owner_id, name, sync_version gives selects id, name, sync_version and
    // version_at 2.
    if (version_at < 0 && column == "sync_version") version_at = static_cast<int>(selects.size());
    // Owner 0 marks this agent's own rows, which are read as stored; any other owner's copies go
    // through copied_select.
    selects.push_back(owner == 0 ? "t." + quote_identifier(column) : copied_select(table, column));
    out.add_columns(std::move(column));
  }
  if (version_at < 0) return fail(AgentError::other(std::string(kNoSyncVersionColumn)));

  std::string select_list;
  for (const auto& expression : selects) {
    if (!select_list.empty()) select_list += ", ";
    select_list += expression;
  }
  const int width = static_cast<int>(selects.size());
  // With no ids the loop never runs, and the answer holds the column names but no rows.
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const auto chunk = ids.subspan(start, std::min(kIdsPerStatement, ids.size() - start));
    // Ids that belong to another owner or no longer exist simply produce no row.
    std::string sql =
        "SELECT " + select_list + " FROM " + quote_identifier(table.name) + " t WHERE t.owner_id = ?1 AND t.id IN (";
    for (std::size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") ORDER BY t.id";
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, owner);
    for (std::size_t i = 0; i < chunk.size(); ++i) stmt->bind(static_cast<int>(i) + 2, chunk[i]);
    auto read = [&](const catalog::Statement& row) -> AgentResult<void> {
      pb::TableRow& out_row = *out.add_rows();
      for (int col = 0; col < width; ++col) {
        auto value = read_value(row, col);
        if (!value) return fail(std::move(value.error()));
        *out_row.add_values() = sql_value_message(std::move(*value));
      }
      // The version is already among the values added above; it is read again from the same row,
      // this time as an integer.
      auto version = row.get<std::int64_t>(version_at);
      if (!version) return fail(version.error());
      out_row.set_version(*version);
      return {};
    };
    // step answers false once no row remains; an error at any point discards everything read so
    // far.
    while (true) {
      auto step = stmt->step();
      if (!step) return fail(step.error());
      if (!*step) break;
      if (auto done = read(*stmt); !done) return fail(std::move(done.error()));
    }
  }
  return out;
}

// Counts a source's files, and the thumbnails of those files, whose created_version is at or below
// the given version; the aggregate query always yields one row.
AgentResult<FolderRowCounts> count_folder_rows(catalog::Database& db, std::int64_t source_id, std::int64_t version) {
  auto stmt = db.prepare(
      "SELECT (SELECT COUNT(*) FROM files WHERE source_id = ?1 AND created_version <= ?2), "
      "(SELECT COUNT(*) FROM thumbnails t JOIN files f ON f.id = t.file_id "
      "WHERE f.source_id = ?1 AND t.created_version <= ?2)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source_id).bind(2, version);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return FolderRowCounts{stmt->column_int64(0), stmt->column_int64(1)};
}

// Gives the highest recorded version, or 0 when sync_versions is empty.
AgentResult<std::int64_t> current_sync_version(catalog::Database& db) {
  auto stmt = db.prepare("SELECT COALESCE(MAX(version), 0) FROM sync_versions");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->column_int64(0);
}

}  // namespace morvane::agent
