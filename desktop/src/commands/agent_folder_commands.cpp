/*
 * Registers the attach_remote_folder body. It passes the decoded agent, folder and role strings
 * and the optional access root to attach_agent_folder against the shared application state, then
 * answers with the serialized source or passes the attach error text through unchanged.
 */
#include "morvane/desktop/commands/agent_folder_commands.h"

#include <nlohmann/json.hpp>

#include "morvane/desktop/agents/attach_agent_folder.h"
#include "morvane/desktop/commands/dispatcher.h"

namespace morvane::desktop {

void add_agent_folder_bodies(CommandBodies& bodies) {
  bodies.set("attach_remote_folder", [](CommandCall& call) -> CommandResult {
    // The table row makes agentId, folderId and role required, so decode_arguments has rejected
    // the call before this point if any were missing, and these dereferences rely on that; only
    // accessRoot may come back null.
    const std::string* agent_id = call.args.get<std::string>("agentId");
    const std::string* folder_id = call.args.get<std::string>("folderId");
    const std::string* role = call.args.get<std::string>("role");
    const std::string* access_root = call.args.get<std::string>("accessRoot");
    auto source = attach_agent_folder(*call.state, *agent_id, *folder_id,
                                      access_root ? std::optional<std::string>(*access_root) : std::nullopt, *role);
    if (!source) return std::unexpected(std::move(source.error()));
    return catalog::serialize_source(*source);
  });
}

}  // namespace morvane::desktop
