// Turning a console's file requests into work on catalogued files: the
// published folders by id, the catalogued file a locator names (by folder
// and uuid; the path it gives plays no part), and the outcome of re-reading
// a file as a verified id or an integrity finding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/verification/file_verification.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

using AgentFolderMap = std::unordered_map<std::string, AgentFolder>;

AgentResult<AgentFolderMap> map_agent_folders(const AgentStore& store);

// A catalogued file and the published folder it belongs to.
struct LocatedFile {
  AgentFolder folder;
  catalog::FileRecord file;
};

// Why a locator cannot be used; shown to the console as the file's message.
struct LocatorRefusal {
  std::string reason;
};

inline constexpr std::string_view kFolderNotPublished = "this agent does not publish that folder";
inline constexpr std::string_view kFileNotCatalogued = "this agent does not catalogue that file";

// Never fails otherwise: a catalogue error is a refusal with its message.
std::variant<LocatedFile, LocatorRefusal> resolve_file_locator(catalog::Database& catalog,
                                                               const AgentFolderMap& folders,
                                                               const morvane::agent::v1::FileLocator& locator);

// Verified outcomes add the file's id; missing, modified, corrupted and
// unreadable ones add a finding made at `found_at`; offline and unhashed add
// nothing.
void make_integrity_finding(std::string_view folder_id, const catalog::FileRecord& file,
                            const catalog::FileCheckOutcome& outcome, std::int64_t found_at,
                            std::vector<std::int64_t>& verified, std::vector<IntegrityFindingRow>& findings);

}  // namespace morvane::agent
