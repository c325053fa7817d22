// The schema texts of AgentState: `database_version` (for example
// "catalog 10 · sync 4 · agent 4") and `database_migration` (the newest
// applied migration's file name), joined from the migration reports of the
// agent's two databases.
#pragma once

#include <string>

#include "morvane/base/schema/migration_report.h"

namespace morvane::protocol {

struct DatabaseVersion {
  std::string database_version;    // catalogue text, " · ", agent text
  std::string database_migration;  // empty when neither records one
  bool operator==(const DatabaseVersion&) const = default;
};

// The agent database's latest migration wins only when it was applied
// strictly later than the catalogue's.
DatabaseVersion agent_database_version(const base::MigrationReport& catalog, const base::MigrationReport& agent);

}  // namespace morvane::protocol
