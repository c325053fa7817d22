// Schema level texts.
#include "morvane/protocol/answers/database_version.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace morvane::protocol {

namespace {
constexpr std::string_view kJoin = " \u00B7 ";
}

std::uint32_t migration_number(std::string_view filename) {
  const auto underscore = filename.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return 0;
  const std::string_view digits = filename.substr(0, underscore);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

MigrationSummary summarise_migrations(std::span<const MigrationSet> sets,
                                      std::span<const AppliedMigration> applied) {
  MigrationSummary summary;
  for (const auto& set : sets) {
    std::uint32_t level = 0;
    for (const auto& row : applied) {
      if (std::find(set.files.begin(), set.files.end(), row.filename) != set.files.end()) {
        level = std::max(level, migration_number(row.filename));
      }
    }
    if (!summary.version_text.empty()) summary.version_text += kJoin;
    summary.version_text += fmt::format("{} {}", set.name, level);
  }
  for (const auto& row : applied) {
    if (!summary.latest) {
      summary.latest = row;
      continue;
    }
    const auto& best = *summary.latest;
    const bool later = row.applied_at > best.applied_at ||
                       (row.applied_at == best.applied_at &&
                        migration_number(row.filename) >= migration_number(best.filename));
    if (later) summary.latest = row;
  }
  return summary;
}

DatabaseVersion agent_database_version(const MigrationSummary& catalog, const MigrationSummary& agent) {
  DatabaseVersion out;
  out.database_version = catalog.version_text;
  if (!agent.version_text.empty()) {
    if (!out.database_version.empty()) out.database_version += kJoin;
    out.database_version += agent.version_text;
  }
  const AppliedMigration* newest = catalog.latest ? &*catalog.latest : nullptr;
  if (agent.latest && (newest == nullptr || agent.latest->applied_at > newest->applied_at)) {
    newest = &*agent.latest;
  }
  if (newest != nullptr) out.database_migration = newest->filename;
  return out;
}

}  // namespace morvane::protocol
