// The page's commands for the agent on this computer: its status, opening
// its management console, installing and repairing it, and cataloguing a
// folder through it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

class AppState;
class CommandBodies;

// The status record, keys in this order: available (the agent program was
// found), problem (the lookup's text, or null), agentId (the managed agent,
// or null), managementAddress (the console address cut before its first
// "?", or null). Fails only when the managed agent cannot be read.
std::expected<nlohmann::ordered_json, std::string> local_agent_status(const AppState& state);

void add_local_agent_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
