// What a database's schema_migrations table says about its schema: the
// catalogue library reads it from a database, and the agent's state answer
// joins the reports of its two databases. One type serves both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::base {

// One row of schema_migrations.
struct AppliedMigration {
  std::string file_name;
  std::int64_t applied_at = 0;
  friend bool operator==(const AppliedMigration&, const AppliedMigration&) = default;
};

struct MigrationReport {
  std::string summary;                    // "catalog 10 · sync 4"
  std::optional<AppliedMigration> latest;  // absent when nothing is recorded
};

}  // namespace morvane::base
