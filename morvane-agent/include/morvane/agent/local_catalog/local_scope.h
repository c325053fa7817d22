// The library's folders as this agent's catalogue sources.
//
// A request names each folder by its agent's uuid and that agent's folder
// uuid. This agent's own uuid means owner 0; another uuid means that
// agent's `owners` row; the folder is the owner's `sources` row with that
// `folder_uuid`. Folders that map to nothing (an unknown agent or folder)
// are left out, and a folder named twice counts once. An empty scope holds
// nothing: every L operation answers as for an empty library.
//
// The library's names win over the agent's: role, label, category, logical
// name and user label, and a file's full path is built on the library's
// access root when it has one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/agent/local_catalog/local_operation.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/interrupt_watcher.h"
#include "morvane/catalog/file_records/file_record.h"

namespace morvane::agent {

struct ScopeFolder {
  std::int64_t source_id = 0;
  std::int64_t owner_id = 0;
  std::string folder_uuid;
  protocol::pb::LocalFolder library;  // as the request sent it
};

struct LocalScope {
  std::vector<ScopeFolder> folders;  // in request order

  const ScopeFolder* find(std::int64_t source_id) const;
  bool contains(std::int64_t source_id) const { return find(source_id) != nullptr; }
  // The source ids as a JSON array text, for "IN (SELECT value FROM json_each(?))".
  std::string ids_json() const;
  // Rebuilds the full path on the library's access root, when it has one.
  void apply_library_root(catalog::FileRecord& record) const;
};

// A read-only catalogue connection for one operation, interrupted while the
// call's cancel is set. It knows the SQL function morvane_lower(text)
// (Unicode lower case) for case-insensitive matching.
class CatalogReader {
 public:
  static LocalResult<CatalogReader> open(const LocalCall& call);
  catalog::Database& db() { return *db_; }

 private:
  std::unique_ptr<catalog::Database> db_;
  std::unique_ptr<catalog::InterruptWatcher> watcher_;
};

// Owner 0 for this agent's id, the owners row for another agent, none for
// an agent the catalogue does not know.
LocalResult<std::optional<std::int64_t>> owner_of_agent(catalog::Database& db, const LocalCall& call,
                                                        const std::string& agent_id);

LocalResult<LocalScope> resolve_scope(catalog::Database& db, const LocalCall& call);

// Adds each record's vault mark, when the agent has a configured vault that
// holds the record's content or a similar picture.
LocalResult<void> add_vault_marks(const LocalCall& call, catalog::Database& db,
                                  std::vector<catalog::FileRecord>& records);

}  // namespace morvane::agent
