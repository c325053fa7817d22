// The closed list of catalogue tables whose rows travel between agents.
// Table names in SQL come only from this list, never from a request's text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::protocol {

enum class SyncTable {
  Sources,
  Content,
  MediaMetadata,
  Files,
  ContentFingerprint,
  Thumbnails,
  IntegrityRuns,
  IntegrityFindings,
  FolderSummaries,
};

// In their fixed order.
inline constexpr std::array<SyncTable, 9> kSyncTables{
    SyncTable::Sources,    SyncTable::Content,       SyncTable::MediaMetadata,
    SyncTable::Files,      SyncTable::ContentFingerprint, SyncTable::Thumbnails,
    SyncTable::IntegrityRuns, SyncTable::IntegrityFindings, SyncTable::FolderSummaries,
};

std::string_view sync_table_name(SyncTable table);

// Exact comparison: case-sensitive, no trimming.
std::optional<SyncTable> parse_sync_table(std::string_view name);

// "{} is not a synchronized table", with the name as requested.
std::string not_a_synchronized_table(std::string_view name);

}  // namespace morvane::protocol
