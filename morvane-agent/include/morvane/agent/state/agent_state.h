// Opening the agent's state at start: the data directory, both databases
// brought to the current schema under their writer locks (the catalogue's
// first and released before the agent's is taken: the two are never held
// together), older state taken over from the catalogue, and a summary row
// for every published folder. Makes no thumbnails or previews folder; those
// belong to the code that fills them.
#pragma once

#include <filesystem>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/agent/state/data_directory.h"
#include "morvane/catalog/database/database.h"

namespace morvane::agent {

struct AgentStateOptions {
  DataDirectoryAccess access;
  StoreClocks clocks;
};

// Blocks; a failed open leaves no locks held and no connection open.
AgentResult<AgentStore> open_agent_state(const std::filesystem::path& data_dir, const AgentStateOptions& options = {});

// Copies the agent tables that older versions kept inside the catalogue at
// `legacy_path` into agent.sqlite, unless the agent already has its own id.
AgentResult<void> import_legacy_agent_state(const std::filesystem::path& legacy_path, catalog::Database& agent_db);

// When some published folder lacks its folder_catalog_state row, recounts
// every published folder.
AgentResult<void> backfill_folder_catalog_states(const AgentStore& store);

}  // namespace morvane::agent
