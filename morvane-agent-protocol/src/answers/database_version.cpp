// Schema level texts.
#include "morvane/protocol/answers/database_version.h"

namespace morvane::protocol {

namespace {
constexpr std::string_view kJoin = " \u00B7 ";
}

// Joins the two summaries with kJoin and leaves out an empty one, so an empty catalog summary
// gives the agent summary alone, with no leading separator.
DatabaseVersion agent_database_version(const base::MigrationReport& catalog, const base::MigrationReport& agent) {
  DatabaseVersion out;
  out.database_version = catalog.summary;
  if (!agent.summary.empty()) {
    if (!out.database_version.empty()) out.database_version += kJoin;
    out.database_version += agent.summary;
  }
  const base::AppliedMigration* newest = catalog.latest ? &*catalog.latest : nullptr;
  // Only a strictly later agent migration replaces the catalog's, so when both applied_at values
  // are equal the catalog's file name is reported.
  if (agent.latest && (newest == nullptr || agent.latest->applied_at > newest->applied_at)) {
    newest = &*agent.latest;
  }
  if (newest != nullptr) out.database_migration = newest->file_name;
  return out;
}

}  // namespace morvane::protocol
