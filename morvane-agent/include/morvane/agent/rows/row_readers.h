// Row readers shared by the agent's queries over agent.sqlite and
// catalog.sqlite: every result row is mapped to one record by column
// position, with strict storage classes (text only from TEXT holding valid
// UTF-8, integers only from INTEGER, NULL only where a field is optional).
// One unreadable row fails the whole query; no partial list is returned.
// A read error is a database error naming the column's position, its name
// and what it held.
//
// Table names reach SQL only from the closed list of synchronized tables,
// and column names only as quoted identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/base/integrity/integrity_state.h"
#include "morvane/catalog/database/database.h"
#include "morvane/protocol/answers/sync_table.h"

namespace morvane::agent {

// ---- column kinds ----------------------------------------------------------

AgentResult<std::string> read_text(const catalog::Statement& row, int col);
AgentResult<std::optional<std::string>> read_optional_text(const catalog::Statement& row, int col);
AgentResult<std::int64_t> read_integer(const catalog::Statement& row, int col);
AgentResult<std::optional<std::int64_t>> read_optional_integer(const catalog::Statement& row, int col);
AgentResult<bool> read_boolean(const catalog::Statement& row, int col);
AgentResult<std::optional<catalog::Blob>> read_optional_blob(const catalog::Statement& row, int col);

// One SQL value as stored: null, integer, real, text (UTF-8) or blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, catalog::Blob>;
AgentResult<SqlValue> read_value(const catalog::Statement& row, int col);

// Reads one row's fields in order, position by position, by the kinds
// above. The first field that cannot be read is kept and later reads give
// empty values, so a record is built in one braced list (evaluated left to
// right) and finish() answers it or that first error.
class RowReader {
 public:
  explicit RowReader(const catalog::Statement& row, int first = 0) : row_(row), next_(first) {}

  std::string text() { return take(read_text(row_, next_++)); }
  std::optional<std::string> optional_text() { return take(read_optional_text(row_, next_++)); }
  std::int64_t integer() { return take(read_integer(row_, next_++)); }
  // An integer count; a negative stored value reads as 0.
  std::int64_t count() {
    const std::int64_t v = integer();
    return v < 0 ? 0 : v;
  }
  std::optional<std::int64_t> optional_integer() { return take(read_optional_integer(row_, next_++)); }
  bool boolean() { return take(read_boolean(row_, next_++)); }
  std::optional<catalog::Blob> optional_blob() { return take(read_optional_blob(row_, next_++)); }
  SqlValue value() { return take(read_value(row_, next_++)); }
  // An integer at any position; the next position does not move.
  std::int64_t integer_at(int col) { return take(read_integer(row_, col)); }

  template <class T>
  AgentResult<T> finish(T record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  template <class T>
  T take(AgentResult<T> result) {
    if (result) return std::move(*result);
    if (!error_) error_ = std::move(result.error());
    return T{};
  }

  const catalog::Statement& row_;
  int next_;
  std::optional<AgentError> error_;
};

// The database error of a query that had to answer a row and answered none.
AgentError no_rows_error();

// Steps a bound statement to its end, mapping each row with `map` (a
// callable taking the statement and answering AgentResult<Row>).
template <class Map>
auto read_rows(catalog::Statement& stmt, Map map)
    -> AgentResult<std::vector<typename std::invoke_result_t<Map, const catalog::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map, const catalog::Statement&>::value_type;
  std::vector<Row> rows;
  while (true) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto row = map(static_cast<const catalog::Statement&>(stmt));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// ---- readers -----------------------------------------------------------------

// Column 0 as an integer id / a text id, for any query that selects one.
AgentResult<std::vector<std::int64_t>> read_integer_ids(catalog::Statement& stmt);
AgentResult<std::vector<std::string>> read_text_ids(catalog::Statement& stmt);

// Catalogue rows of one owner's folder changed after `after`.
AgentResult<std::vector<std::int64_t>> list_changed_summary_ids(catalog::Database& db, std::int64_t owner_id,
                                                                 std::string_view folder_uuid, std::int64_t after);
AgentResult<std::vector<std::int64_t>> list_changed_finding_ids(catalog::Database& db, std::int64_t owner_id,
                                                                 std::string_view folder_id, std::int64_t after);

// agent.sqlite: the newest 200 operations (of one folder when given), the
// folders with pending scan receipts, and the operations to resume at start
// (oldest first).
AgentResult<std::vector<std::string>> list_recent_operation_ids(catalog::Database& db,
                                                                const std::optional<std::string>& folder_id);
AgentResult<std::vector<std::string>> list_folders_with_pending_receipts(catalog::Database& db);
AgentResult<std::vector<std::string>> list_resumable_operation_ids(catalog::Database& db);

struct PeerSubscription {
  std::string owner_uuid;
  std::string folder_uuid;
  friend bool operator==(const PeerSubscription&, const PeerSubscription&) = default;
};
AgentResult<std::vector<PeerSubscription>> list_peer_subscriptions(catalog::Database& db);

struct PeerRow {
  std::string agent_id;
  std::string name;
  std::string endpoint;
  std::string fingerprint;
  std::string client_cert_pem;
  std::string key_pem;  // as stored: sealed, or plain text from before
  std::int64_t client_cert_expires_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_error;
};
AgentResult<std::vector<PeerRow>> list_peers(catalog::Database& db);

struct DirtyScope {
  std::string rel_dir;
  bool recursive = false;
  friend bool operator==(const DirtyScope&, const DirtyScope&) = default;
};
// The folder's dirty directories other than the whole folder ('').
AgentResult<std::vector<DirtyScope>> list_dirty_subscopes(catalog::Database& db, std::int64_t source_id);

// The table's column names in table order.
AgentResult<std::vector<std::string>> table_column_names(catalog::Database& db, protocol::SyncTable table);

struct TableRowValues {
  std::vector<SqlValue> values;  // the selected columns, in table order
  std::int64_t version = 0;      // the row's sync_version (also among values)
};
struct TableRowsPage {
  std::vector<std::string> columns;  // the selected columns
  std::vector<TableRowValues> rows;
};
// Own rows with after < sync_version <= upto, in version order, at most
// `limit`; every column but owner_id, origin_id, displaced_path and
// displaced_by is selected.
AgentResult<TableRowsPage> read_table_rows(catalog::Database& db, protocol::SyncTable table, std::int64_t after,
                                           std::int64_t upto, std::int64_t limit);

struct DeleteWordRow {
  std::int64_t sync_version = 0;
  std::int64_t word = 0;
  std::int64_t mask = 0;
  friend bool operator==(const DeleteWordRow&, const DeleteWordRow&) = default;
};
AgentResult<std::vector<DeleteWordRow>> list_delete_words(catalog::Database& db, protocol::SyncTable table,
                                                          std::int64_t after, std::int64_t upto, std::int64_t limit);

struct SyncVersionRow {
  std::string table_name;
  std::int64_t version = 0;
  std::int64_t row_count = 0;
  friend bool operator==(const SyncVersionRow&, const SyncVersionRow&) = default;
};
AgentResult<std::vector<SyncVersionRow>> list_sync_versions(catalog::Database& db);

struct ConsoleRow {
  std::string console_id;
  std::string name;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> last_sync_at;  // newest read_at of any table; none when it never pulled
  std::optional<std::int64_t> revoked_at;
};
AgentResult<std::vector<ConsoleRow>> list_consoles(catalog::Database& db);

struct IntegrityFindingRow {
  std::string folder_id;
  std::int64_t file_id = 0;
  std::string file_uuid;
  std::string rel_path;
  base::IntegrityState state = base::IntegrityState::Unreadable;  // an unknown word reads as unreadable
  std::string message;
  std::optional<catalog::Blob> expected_digest;
  std::optional<catalog::Blob> observed_digest;
  std::int64_t found_at = 0;
};
// This agent's own findings (owner 0) of a run, or, with an empty run id,
// those recorded outside any run since `since`; newest first, at most
// `limit`. Copies of other agents' findings never show here.
AgentResult<std::vector<IntegrityFindingRow>> list_integrity_findings(catalog::Database& db, std::string_view run_id,
                                                                      std::int64_t since, std::int64_t limit);

struct PublishedFolderId {
  std::string folder_id;
  std::int64_t catalog_source_id = 0;
  friend bool operator==(const PublishedFolderId&, const PublishedFolderId&) = default;
};
AgentResult<std::vector<PublishedFolderId>> list_published_folder_ids(catalog::Database& db);

// ---- the owner-id rewrite ----------------------------------------------------

// The statements that re-point one owner's references from a superseded
// copied row to its successor while rows of `table` are applied: for
// content, files.content_id, media_metadata.content_id and
// content_fingerprint.content_id; for media_metadata, files.metadata_id;
// none for any other table. Each takes ?1 the successor's id, ?2 the owner,
// ?3 the superseded id, and skips a row whose new value would break a
// uniqueness rule (UPDATE OR IGNORE).
AgentResult<std::vector<catalog::Statement>> prepare_id_rewrites(catalog::Database& db, std::string_view table);

// `name` as an SQL identifier: in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace morvane::agent
