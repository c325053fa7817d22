// The folders this agent publishes: one row of `folders` in agent.sqlite
// and one own `sources` row in the catalogue each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::agent {

struct AgentFolder {
  std::string folder_id;
  std::int64_t catalog_source_id = 0;
  catalog::Source source;  // its path is the folder's root; read without counts
  std::vector<std::string> suggested_access_roots;
  std::uint64_t scan_interval_seconds = 3600;
  std::uint64_t sync_version = 0;
  std::optional<std::int64_t> processed_at;  // when processing after the last full listing finished
};

// Every published folder in folder_id order; a folder whose catalogue source
// is gone is left out.
AgentResult<std::vector<AgentFolder>> list_agent_folders(const AgentStore& store);

// The folder with exactly this id (byte for byte); "unknown agent folder
// <id>" when none has it.
AgentResult<AgentFolder> find_agent_folder(const AgentStore& store, std::string_view folder_id);

// Stores a new rescan interval (at least 60 seconds, at most the largest
// signed 64-bit number) and answers the folder read back under the same lock.
AgentResult<AgentFolder> set_folder_schedule(const AgentStore& store, std::string_view folder_id,
                                             std::uint64_t seconds);

// Gives every own catalogue source of a published folder the folder's id as
// its folder_uuid; a source that already holds it is not written.
AgentResult<void> assign_folder_uuids(const AgentStore& store);

// A JSON array of strings as a list; anything else reads as empty.
std::vector<std::string> parse_access_roots(std::string_view text);

}  // namespace morvane::agent
