// Change tracking's durable state in the catalogue (fs_watch_state and
// fs_dirty_scope), as far as a finished full scan moves it.
#pragma once

#include <cstdint>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// After a scan that listed the whole folder: forgets every dirty scope of
// the folder's source and stamps last_full_reconcile_at and catalog_as_of
// with the same second. A folder without a watch row gets none. The two
// statements are not one transaction: a failed delete stops before the
// update, a failed update leaves the scopes deleted.
AgentResult<void> mark_full_reconcile_done(const AgentStore& store, std::int64_t source_id);

}  // namespace morvane::agent
