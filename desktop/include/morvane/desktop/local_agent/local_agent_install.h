// Installing and repairing the agent on this computer on the user's
// request, as sequences over the agent program's runs and the pairing of
// the managed agent.
//
// Install pairs (which installs and restarts the per-user service first).
// Repair needs the agent program before it touches anything, then removes
// the old service and registration as best it can (a failure is only a
// warning line, after which the registration is dropped directly) and
// pairs again. Repair keeps the library's sources of the agent: they are
// attached to the agent's folders, which the agent keeps across a repair.
//
// Everything here blocks: run it where blocking is allowed.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "morvane/desktop/agents/agent_list.h"
#include "morvane/desktop/local_agent/endpoint_probe.h"

namespace morvane::desktop {

class AppState;

inline constexpr std::string_view kRemovalWarningPrefix = "warning: could not remove the old local agent registration: ";

// Stops and unregisters the per-user service (skipped when the agent
// program is missing), then deletes the managed registration and its key
// file. A failure of the service removal leaves the registration as it was.
// The library's sources stay.
std::expected<void, std::string> remove_local_agent(AppState& state);

std::expected<RemoteAgent, std::string> install_local_agent(AppState& state, const ProbeLimits& probe = {});

// `warnings` receives the removal's warning line.
std::expected<RemoteAgent, std::string> repair_local_agent(AppState& state, std::ostream& warnings,
                                                           const ProbeLimits& probe = {});

}  // namespace morvane::desktop
