// The schema texts of AgentState: `database_version` (for example
// "catalog 10 · sync 4 · agent 4") and `database_migration` (the newest
// applied migration's file name), derived from the migration records that
// each database's schema_migrations table holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::protocol {

// One row of schema_migrations.
struct AppliedMigration {
  std::string filename;
  std::int64_t applied_at = 0;
};

// A named set of migration scripts ("catalog", "sync", "agent").
struct MigrationSet {
  std::string name;
  std::vector<std::string> files;
};

// What one database reports: its sets' levels joined by " · ", and its most
// recently applied migration.
struct MigrationSummary {
  std::string version_text;
  std::optional<AppliedMigration> latest;
};

// The decimal number in front of the first "_" of a file name; 0 without an
// "_" or when that part is not an unsigned 32-bit number.
std::uint32_t migration_number(std::string_view filename);

// For each set in order: its name, a space and the highest number among the
// set's files recorded as applied (0 when none). The latest migration is the
// row with the largest applied_at, then the larger number, then the row
// listed last.
MigrationSummary summarise_migrations(std::span<const MigrationSet> sets,
                                      std::span<const AppliedMigration> applied);

struct DatabaseVersion {
  std::string database_version;    // catalogue text, " · ", agent text
  std::string database_migration;  // empty when neither records one
  bool operator==(const DatabaseVersion&) const = default;
};

// The agent database's latest migration wins only when it was applied
// strictly later than the catalogue's.
DatabaseVersion agent_database_version(const MigrationSummary& catalog, const MigrationSummary& agent);

}  // namespace morvane::protocol
