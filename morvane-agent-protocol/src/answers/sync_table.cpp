// Names of the synchronized tables.
#include "morvane/protocol/answers/sync_table.h"

#include <fmt/format.h>

namespace morvane::protocol {

std::string_view sync_table_name(SyncTable table) {
  switch (table) {
    case SyncTable::Sources: return "sources";
    case SyncTable::Content: return "content";
    case SyncTable::MediaMetadata: return "media_metadata";
    case SyncTable::Files: return "files";
    case SyncTable::ContentFingerprint: return "content_fingerprint";
    case SyncTable::Thumbnails: return "thumbnails";
    case SyncTable::IntegrityRuns: return "integrity_runs";
    case SyncTable::IntegrityFindings: return "integrity_findings";
    case SyncTable::FolderSummaries: return "folder_summaries";
  }
  // Reached only for a value outside the listed enumerators, which then gets an empty name.
  return {};
}

// Does a linear search that compares each table's name exactly, so "files" maps to
// SyncTable::Files while "Files" yields nullopt. A table left out of kSyncTables can never be
// parsed, even though it has a name.
std::optional<SyncTable> parse_sync_table(std::string_view name) {
  for (SyncTable table : kSyncTables) {
    if (sync_table_name(table) == name) return table;
  }
  return std::nullopt;
}

std::string not_a_synchronized_table(std::string_view name) {
  return fmt::format("{} is not a synchronized table", name);
}

}  // namespace morvane::protocol
