// The agent on this computer as the desktop's managed agent: installing its
// per-user service and pairing with it.
//
// Pairing runs, strictly in this order and each only after the previous
// one succeeded: the service install (which restarts a running agent),
// `local-setup`, the wait until the endpoint it reported accepts
// connections, removal of an older managed registration with another agent
// id (its key file with it), and the pairing itself under the console name
// "Morvane on this computer", connection kind "local" and the managed flag.
// Nothing done before a failure is undone.
//
// Everything here blocks (agent runs, the probe, the network, SQLite): run
// it where blocking is allowed. Nothing keeps two runs apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "morvane/desktop/agents/agent_list.h"
#include "morvane/desktop/local_agent/endpoint_probe.h"

namespace morvane::desktop {

class AppState;

// The agent's record as paired, or the first failing step's text.
std::expected<RemoteAgent, std::string> pair_local_agent(AppState& state, const ProbeLimits& probe = {});

}  // namespace morvane::desktop
