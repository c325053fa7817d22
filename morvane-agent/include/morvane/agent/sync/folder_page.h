// The serving side of a folder copy: one page of a folder this agent holds,
// its own or a copy of another agent's, read in one snapshot of the
// catalogue.
//
// A walk over a folder asks with after_file 0 and the version it holds,
// keeps the first page's watermark as its round watermark and follows
// next_file while more is set; deletions made during the walk come with its
// last page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/database/database.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::uint32_t kFolderPageMaxFiles = 100;

struct FolderPageRequestArgs {
  std::string owner_id;   // the owner's agent id; this agent's own id for its own folders
  std::string folder_id;  // sources.folder_uuid
  std::int64_t after_version = 0;
  std::int64_t after_file = 0;  // a local files.id
  std::uint32_t limit = 0;      // 1 to 99 as asked, anything else 100
  std::int64_t round_watermark = 0;
};

struct FolderPageContent {
  std::int64_t watermark = 0;
  std::vector<protocol::pb::TableDeletes> deletes;
  std::vector<protocol::pb::TableRows> tables;
  std::int64_t next_file = 0;
  bool more = false;
  std::int64_t file_count = 0;
  std::int64_t thumbnail_count = 0;
  std::int64_t remaining_files = 0;
  std::int64_t remaining_thumbnails = 0;
};

// Failures that name what is not held:
//   "this agent holds nothing of agent <owner_id>"
//   "this agent does not hold folder <folder_id>"
//   "this agent has not read folder <folder_id> completely yet"
// and any database failure as it is.
AgentResult<FolderPageContent> serve_folder_page(const AgentStore& store, const FolderPageRequestArgs& request);

// The version up to which this agent holds an owner's folder; none when it
// keeps no cursor for it.
AgentResult<std::optional<std::int64_t>> held_folder_version(catalog::Database& db, std::int64_t owner,
                                                             std::string_view folder_uuid);

}  // namespace morvane::agent
