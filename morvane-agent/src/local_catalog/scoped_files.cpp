/*
 * Runs file-record queries limited to a scope and turns their results into JSON.
 * read_scoped_records builds its SQL from the caller's prefix, the shared record select and the
 * caller's tail. The bind callback then fills the tail's placeholders. Each row becomes a record
 * with its library path applied. Vault marks are added after a cancel check. records_json then
 * serialises the records in the order they were read.
 */
#include "morvane/agent/local_catalog/scoped_files.h"

#include "morvane/catalog/file_records/file_record_json.h"

namespace morvane::agent {

LocalResult<std::vector<catalog::FileRecord>> read_scoped_records(
    const LocalCall& call, catalog::Database& db, const LocalScope& scope, std::string_view prefix,
    std::string_view tail, const std::function<void(catalog::Statement&)>& bind) {
  std::string sql(prefix);
  sql += catalog::kFileRecordSelect;
  sql += tail;
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  bind(*stmt);
  std::vector<catalog::FileRecord> records;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto record = catalog::read_file_record(row);
    if (!record) return std::unexpected(record.error());
    scope.apply_library_root(*record);
    records.push_back(std::move(*record));
    return {};
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  // Cancellation is checked only after all rows are read, before the vault lookup opens the agent
  // database.
  if (call.cancelled()) return std::unexpected(LocalError::cancelled());
  if (auto marked = add_vault_marks(call, db, records); !marked) return std::unexpected(marked.error());
  return records;
}

LocalJson records_json(const std::vector<catalog::FileRecord>& records) {
  LocalJson out = LocalJson::array();
  for (const auto& record : records) out.push_back(catalog::serialize_file_record(record));
  return out;
}

}  // namespace morvane::agent
