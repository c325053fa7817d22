// Storing the five processing switches together, so a reader never sees a
// mix of old and new values.
#pragma once

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// Each switch as "1" or "0", all in one transaction.
AgentResult<void> save_processing_settings(const AgentStore& store, const ProcessingSettings& settings);

}  // namespace morvane::agent
