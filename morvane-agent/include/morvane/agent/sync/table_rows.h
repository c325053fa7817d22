// What both ends of a folder copy know about the nine synchronized tables:
// each table's references to the others, and the reader that serves one
// owner's rows under that owner's own ids.
//
// Everything here reads on a connection the caller opened and opens no
// transaction of its own: a caller that needs one view of the catalogue
// wraps its reads in one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/catalog/database/database.h"
#include "morvane/protocol/answers/sync_table.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

struct ColumnReference {
  std::string_view column;
  std::string_view parent_table;
};

struct SyncTableDescriptor {
  protocol::SyncTable table;
  std::string_view name;
  // Declared foreign keys: the parent row may be absent only as NULL.
  std::span<const ColumnReference> foreign_keys;
  // Row ids of a parent table without a declared key: the parent may be gone.
  std::span<const ColumnReference> loose_references;
  // The table's unique key besides (owner_id, origin_id).
  std::span<const std::string_view> unique_key;
  // Meaningful only in the catalogue that wrote them; a copy never takes them.
  std::span<const std::string_view> local_only_columns;
};

// Exact, case-sensitive name; none for anything else.
const SyncTableDescriptor* sync_table_descriptor(std::string_view name);

inline constexpr std::string_view kNoSyncVersionColumn = "synchronized table without a sync_version column";

// A stored value as the protocol value of the same storage class.
protocol::pb::SqlValue sql_value_message(SqlValue&& value);

// The rows of `owner` (0: this agent's own) whose local id is among `ids`,
// ascending id within each chunk of 500 ids. Copied rows leave under the
// owner's ids: their id, references and a displaced path are translated.
AgentResult<protocol::pb::TableRows> read_table_rows(catalog::Database& db, const SyncTableDescriptor& table,
                                                     std::int64_t owner, std::span<const std::int64_t> ids);

struct FolderRowCounts {
  std::int64_t files = 0;
  std::int64_t thumbnails = 0;
};
// The folder's files and their thumbnails created at or before `version`;
// rows older than the creation stamp hold 0 there and always count.
AgentResult<FolderRowCounts> count_folder_rows(catalog::Database& db, std::int64_t source_id, std::int64_t version);

// The newest version this catalogue has handed out; 0 without any.
AgentResult<std::int64_t> current_sync_version(catalog::Database& db);

}  // namespace morvane::agent
