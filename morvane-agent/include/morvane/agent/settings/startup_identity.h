// The agent's settings at start: read as stored, or, when required settings
// are missing (the first start, or a store left half-written), the missing
// ones filled in with the given defaults. Settings that are present are never
// replaced here, and any other failure to read them (a bad stored value, an
// unreadable database) is the answer, so start-up stops instead of
// resetting the agent's name and listen address.
#pragma once

#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// True when the error, or the error it wraps, is a missing row.
bool is_missing_setting(const AgentError& error);

AgentResult<AgentConfig> load_or_init_agent_config(const AgentStore& store, std::string_view default_name,
                                                   std::string_view default_listen);

}  // namespace morvane::agent
