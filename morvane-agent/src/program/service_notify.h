// Messages to the service manager on NOTIFY_SOCKET ("READY=1", "STATUS=...").
#pragma once

#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/base/process/env.h"

namespace morvane::agent {

// One datagram to the socket that NOTIFY_SOCKET names: a path, or an abstract
// address written "@name". Nothing to do (success) when the variable is unset,
// as under the autostart entry or in a console.
AgentResult<void> notify_service_manager(std::string_view message, const base::EnvLookup& env = base::process_env());

}  // namespace morvane::agent
