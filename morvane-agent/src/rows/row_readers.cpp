/*
 * Reads typed values out of SQLite result rows and runs the agent's fixed catalogue queries. Each
 * reader checks that the column exists and holds the wanted storage class, with no coercion, so a
 * NULL or an integer where text is expected becomes an SQLITE_MISMATCH error naming the column;
 * text must also be valid UTF-8. The `query` helper prepares the SQL, binds its trailing arguments
 * to ?1, ?2 and so on, and passes each row to a mapping function through read_rows. The mappings
 * read columns through RowReader in the SELECT's order, so a column list and its struct fields
 * must change together.
 */
#include "morvane/agent/rows/row_readers.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "morvane/base/text/utf8.h"

namespace morvane::agent {
namespace {

using catalog::Database;
using catalog::Statement;

// These are phrases for error messages; SQLITE_NULL falls to the default.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

std::string column_label(const Statement& row, int col) {
  const char* name = sqlite3_column_name(row.handle(), col);
  // SQLite may give no name, which is shown as '?'; a typical label is "column 2 (size)".
  return fmt::format("column {} ({})", col, name ? name : "?");
}

// This builds messages such as "column 2 (size) holds text, not an integer", with SQLITE_MISMATCH
// as the code.
AgentError mismatch(const Statement& row, int col, std::string_view wanted) {
  return AgentError::database(SQLITE_MISMATCH, fmt::format("{} holds {}, not {}", column_label(row, col),
                                                           storage_class_name(row.column_type(col)), wanted));
}

// The storage class of an existing column, or the error of a position past
// the last column.
AgentResult<int> type_at(const Statement& row, int col) {
  // The check runs before any column_* call, so a negative or too-large index becomes an
  // SQLITE_RANGE error instead of being passed to SQLite.
  if (col < 0 || col >= row.column_count()) {
    return fail(AgentError::database(
        SQLITE_RANGE, fmt::format("column {} is past the last column of the row ({} columns)", col, row.column_count())));
  }
  return row.column_type(col);
}

AgentResult<std::string> checked_text(const Statement& row, int col) {
  std::string text = row.column_text(col);
  if (!base::is_valid_utf8(text)) {
    return fail(AgentError::database(SQLITE_MISMATCH,
                                     fmt::format("{} holds text that is not valid UTF-8", column_label(row, col))));
  }
  return text;
}

template <class Map>
auto query(Database& db, std::string_view sql, Map map, auto&&... args) -> decltype(read_rows(
    std::declval<Statement&>(), map)) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  (stmt->bind(++index, args), ...);
  return read_rows(*stmt, map);
}

// NULL as none, anything else by `read`.
template <class Read>
auto optional_of(const Statement& row, int col, Read read)
    -> AgentResult<std::optional<typename std::invoke_result_t<Read, const Statement&, int>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Statement&, int>::value_type;
  // The range check comes first, so a missing column is an error and not an empty optional. Only a
  // real NULL becomes none, and a non-NULL value of the wrong type still fails inside `read`.
  auto type = type_at(row, col);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<T>();
  auto value = read(row, col);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

AgentResult<catalog::Blob> read_blob(const Statement& row, int col) {
  auto type = type_at(row, col);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_BLOB) return fail(mismatch(row, col, "a blob"));
  return row.column_blob(col);
}

// These adapt single-column queries: the mappings receive only the row, so the column is fixed at
// 0.
AgentResult<std::int64_t> integer_at_0(const Statement& row) { return read_integer(row, 0); }
AgentResult<std::string> text_at_0(const Statement& row) { return read_text(row, 0); }

}  // namespace

AgentError no_rows_error() { return AgentError::database(SQLITE_NOTFOUND, "query returned no rows"); }

AgentResult<std::string> read_text(const Statement& row, int col) {
  auto type = type_at(row, col);
  if (!type) return std::unexpected(type.error());
  // This is strict: a NULL, integer or blob column fails here instead of being converted by
  // SQLite.
  if (*type != SQLITE_TEXT) return fail(mismatch(row, col, "text"));
  return checked_text(row, col);
}

AgentResult<std::int64_t> read_integer(const Statement& row, int col) {
  auto type = type_at(row, col);
  if (!type) return std::unexpected(type.error());
  // A real value fails too, even 3.0, because SQLite's own conversion is never used.
  if (*type != SQLITE_INTEGER) return fail(mismatch(row, col, "an integer"));
  return row.column_int64(col);
}

AgentResult<bool> read_boolean(const Statement& row, int col) {
  auto value = read_integer(row, col);
  if (!value) return std::unexpected(value.error());
  // Any non-zero integer is true, 2 included, while text such as '1' fails in read_integer.
  return *value != 0;
}

AgentResult<std::optional<std::string>> read_optional_text(const Statement& row, int col) {
  return optional_of(row, col, read_text);
}

AgentResult<std::optional<std::int64_t>> read_optional_integer(const Statement& row, int col) {
  return optional_of(row, col, read_integer);
}

AgentResult<std::optional<catalog::Blob>> read_optional_blob(const Statement& row, int col) {
  return optional_of(row, col, read_blob);
}

AgentResult<SqlValue> read_value(const Statement& row, int col) {
  auto type = type_at(row, col);
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case SQLITE_INTEGER: return SqlValue(row.column_int64(col));
    case SQLITE_FLOAT: return SqlValue(row.column_double(col));
    case SQLITE_TEXT: {
      auto text = checked_text(row, col);
      if (!text) return std::unexpected(text.error());
      return SqlValue(std::move(*text));
    }
    case SQLITE_BLOB: return SqlValue(row.column_blob(col));
    // Only SQLITE_NULL reaches this case, since type_at returned a storage class, and it becomes
    // the empty SqlValue.
    default: return SqlValue();
  }
}

AgentResult<std::vector<std::int64_t>> read_integer_ids(Statement& stmt) { return read_rows(stmt, integer_at_0); }
AgentResult<std::vector<std::string>> read_text_ids(Statement& stmt) { return read_rows(stmt, text_at_0); }

AgentResult<std::vector<std::int64_t>> list_changed_summary_ids(Database& db, std::int64_t owner_id,
                                                                 std::string_view folder_uuid, std::int64_t after) {
  // The version must be strictly greater than `after`, so passing the last seen sync_version
  // returns only newer changes.
  return query(db, "SELECT id FROM folder_summaries WHERE owner_id = ?1 AND folder_uuid = ?2 AND sync_version > ?3",
               integer_at_0, owner_id, folder_uuid, after);
}

AgentResult<std::vector<std::int64_t>> list_changed_finding_ids(Database& db, std::int64_t owner_id,
                                                                 std::string_view folder_id, std::int64_t after) {
  return query(db, "SELECT id FROM integrity_findings WHERE owner_id = ?1 AND folder_id = ?2 AND sync_version > ?3",
               integer_at_0, owner_id, folder_id, after);
}

AgentResult<std::vector<std::string>> list_recent_operation_ids(Database& db,
                                                                const std::optional<std::string>& folder_id) {
  // ?1 is both the switch and the value: a NULL folder_id matches every folder, and the result is
  // the 200 newest by created_at.
  return query(db,
               "SELECT id FROM agent_operation WHERE (?1 IS NULL OR folder_id = ?1) ORDER BY created_at DESC LIMIT 200",
               text_at_0, folder_id);
}

AgentResult<std::vector<std::string>> list_folders_with_pending_receipts(Database& db) {
  // DISTINCT lists each folder once, however many of its receipts are pending.
  return query(db, "SELECT DISTINCT folder_id FROM command_receipts WHERE state='pending' ORDER BY folder_id",
               text_at_0);
}

AgentResult<std::vector<std::string>> list_resumable_operation_ids(Database& db) {
  // Results come oldest first, in creation order.
  return query(db, "SELECT id FROM agent_operation WHERE state IN ('interrupted', 'paused') ORDER BY created_at",
               text_at_0);
}

AgentResult<std::vector<PeerSubscription>> list_peer_subscriptions(Database& db) {
  return query(db, "SELECT owner_uuid, folder_uuid FROM peer_folders ORDER BY owner_uuid, folder_uuid",
               [](const Statement& row) {
                 RowReader r(row);
                 // Braced initialisation evaluates the reads left to right, so the first text read
                 // is owner_uuid and the second folder_uuid.
                 return r.finish(PeerSubscription{r.text(), r.text()});
               });
}

AgentResult<std::vector<PeerRow>> list_peers(Database& db) {
  return query(db,
               "SELECT agent_id, name, endpoint, fingerprint, client_cert_pem, key_pem, client_cert_expires_at, "
               "last_seen_at, last_error FROM peers ORDER BY name",
               [](const Statement& row) {
                 RowReader r(row);
                 // There are nine reads for nine columns; last_seen_at and last_error may be NULL,
                 // and the others must not be.
                 return r.finish(PeerRow{r.text(), r.text(), r.text(), r.text(), r.text(), r.text(), r.integer(),
                                         r.optional_integer(), r.optional_text()});
               });
}

AgentResult<std::vector<DirtyScope>> list_dirty_subscopes(Database& db, std::int64_t source_id) {
  // rel_dir <> '' leaves out the source's root scope, and `recursive` is stored as an integer and
  // read as a boolean.
  return query(db, "SELECT rel_dir, recursive FROM fs_dirty_scope WHERE source_id = ?1 AND rel_dir <> ''",
               [](const Statement& row) {
                 RowReader r(row);
                 return r.finish(DirtyScope{r.text(), r.boolean()});
               },
               source_id);
}

// Embedded double quotes are doubled, so my"col becomes "my""col" and cannot end the identifier
// early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

AgentResult<std::vector<std::string>> table_column_names(Database& db, protocol::SyncTable table) {
  const std::string sql = fmt::format("PRAGMA table_info({})", quote_identifier(protocol::sync_table_name(table)));
  return query(db, sql, [](const Statement& row) { return read_text(row, 1); });
}

AgentResult<TableRowsPage> read_table_rows(Database& db, protocol::SyncTable table, std::int64_t after,
                                           std::int64_t upto, std::int64_t limit) {
  auto all = table_column_names(db, table);
  if (!all) return std::unexpected(all.error());
  TableRowsPage page;
  for (auto& name : *all) {
    // These four columns stay out of the page, and every other column of the table is sent.
    if (name != "owner_id" && name != "origin_id" && name != "displaced_path" && name != "displaced_by") {
      page.columns.push_back(std::move(name));
    }
  }
  int version_at = -1;
  std::string selected;
  for (std::size_t i = 0; i < page.columns.size(); ++i) {
    // version_at is a position among the selected columns, not the table's columns, since the
    // skipped ones are already removed.
    if (page.columns[i] == "sync_version") version_at = static_cast<int>(i);
    if (i > 0) selected += ", ";
    selected += quote_identifier(page.columns[i]);
  }
  if (version_at < 0) return fail(AgentError::other("synchronized table without a sync_version column"));
  const int width = static_cast<int>(page.columns.size());
  // owner_id = 0 keeps this agent's own rows, and the window is (after, upto]: with after 10, upto
  // 20 and limit 3, the page holds the three lowest versions from 11 to 20.
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE owner_id = 0 AND sync_version > ?1 AND sync_version <= ?2 ORDER BY sync_version "
      "LIMIT ?3",
      selected, quote_identifier(protocol::sync_table_name(table)));
  auto rows = query(
      db, sql,
      [&](const Statement& row) {
        RowReader r(row);
        TableRowValues out;
        out.values.reserve(static_cast<std::size_t>(width));
        // Each selected column is read in order as a raw value, and then the version is read a
        // second time by its position into `version`.
        for (int col = 0; col < width; ++col) out.values.push_back(r.value());
        out.version = r.integer_at(version_at);
        return r.finish(std::move(out));
      },
      after, upto, limit);
  if (!rows) return std::unexpected(rows.error());
  page.rows = std::move(*rows);
  return page;
}

AgentResult<std::vector<DeleteWordRow>> list_delete_words(Database& db, protocol::SyncTable table, std::int64_t after,
                                                          std::int64_t upto, std::int64_t limit) {
  // This uses the same window and local-owner rule as read_table_rows, keyed by the table's name.
  return query(db,
               "SELECT sync_version, word, mask FROM delete_bitmaps WHERE owner_id = 0 AND table_name = ?1 AND "
               "sync_version > ?2 AND sync_version <= ?3 ORDER BY sync_version LIMIT ?4",
               [](const Statement& row) {
                 RowReader r(row);
                 return r.finish(DeleteWordRow{r.integer(), r.integer(), r.integer()});
               },
               protocol::sync_table_name(table), after, upto, limit);
}

AgentResult<std::vector<SyncVersionRow>> list_sync_versions(Database& db) {
  // With no ORDER BY, rows come in whatever order SQLite returns them.
  return query(db, "SELECT table_name, version, row_count FROM sync_versions", [](const Statement& row) {
    RowReader r(row);
    return r.finish(SyncVersionRow{r.text(), r.integer(), r.integer()});
  });
}

AgentResult<std::vector<ConsoleRow>> list_consoles(Database& db) {
  // The subquery gives the latest read_at across the console's cursors, or NULL when it has none,
  // so that field is optional; ties on paired_at are ordered by console_id.
  return query(db,
               "SELECT c.console_id,c.name,c.paired_at,c.last_seen_at, (SELECT MAX(read_at) FROM console_sync_cursors "
               "k WHERE k.console_id=c.console_id), c.revoked_at FROM consoles c ORDER BY c.paired_at,c.console_id",
               [](const Statement& row) {
                 RowReader r(row);
                 return r.finish(ConsoleRow{r.text(), r.text(), r.integer(), r.optional_integer(),
                                            r.optional_integer(), r.optional_integer()});
               });
}

AgentResult<std::vector<IntegrityFindingRow>> list_integrity_findings(Database& db, std::string_view run_id,
                                                                      std::int64_t since, std::int64_t limit) {
  // owner_id = 0: the catalogue also keeps copies of peers' findings, which
  // are theirs to report, not this agent's.
  return query(
      db,
      "SELECT folder_id,file_id,file_uuid,rel_path,state,message,expected_digest,observed_digest,found_at FROM "
      "integrity_findings WHERE owner_id = 0 AND ((run_id=?1 AND ?1<>'') OR (run_id='' AND found_at>=?2)) ORDER BY "
      "found_at DESC, id DESC LIMIT ?3",
      [](const Statement& row) {
        // With a non-empty run_id, rows of that run match. Rows with an empty run_id that were
        // found at or after `since` match in either case. Results come newest first, with id
        // breaking ties.
        RowReader r(row);
        // A state text that does not parse becomes Unreadable instead of failing the row.
        IntegrityFindingRow out{
            .folder_id = r.text(),
            .file_id = r.integer(),
            .file_uuid = r.text(),
            .rel_path = r.text(),
            .state = base::parse_integrity_state(r.text()).value_or(base::IntegrityState::Unreadable),
            .message = r.text(),
            .expected_digest = r.optional_blob(),
            .observed_digest = r.optional_blob(),
            .found_at = r.integer(),
        };
        return r.finish(std::move(out));
      },
      run_id, since, limit);
}

AgentResult<std::vector<PublishedFolderId>> list_published_folder_ids(Database& db) {
  return query(db, "SELECT folder_id, catalog_source_id FROM folders", [](const Statement& row) {
    RowReader r(row);
    return r.finish(PublishedFolderId{r.text(), r.integer()});
  });
}

// Prepares, without running, one UPDATE for each column that refers to the table's ids: ?1 is the
// new id, ?2 the owner_id and ?3 the old id. Any table other than content or media_metadata yields
// an empty list, not an error.
AgentResult<std::vector<Statement>> prepare_id_rewrites(Database& db, std::string_view table) {
  struct Target {
    std::string_view table;
    std::string_view column;
  };
  static constexpr Target kContent[] = {{"files", "content_id"},
                                        {"media_metadata", "content_id"},
                                        {"content_fingerprint", "content_id"}};
  static constexpr Target kMetadata[] = {{"files", "metadata_id"}};
  std::span<const Target> targets;
  if (table == "content") targets = kContent;
  else if (table == "media_metadata") targets = kMetadata;

  std::vector<Statement> statements;
  for (const auto& target : targets) {
    const std::string column = quote_identifier(target.column);
    // OR IGNORE skips a row whose change would break a uniqueness constraint, so that row keeps
    // its old id and the statement does not fail.
    auto stmt = db.prepare(fmt::format("UPDATE OR IGNORE {} SET {} = ?1 WHERE owner_id = ?2 AND {} = ?3",
                                       quote_identifier(target.table), column, column));
    if (!stmt) return fail(stmt.error());
    statements.push_back(std::move(*stmt));
  }
  return statements;
}

}  // namespace morvane::agent
