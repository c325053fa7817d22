// Where this computer reaches the files of an agent folder attached to the
// current library (its access root): the path typed by the user, or, left
// blank, the folder's own path when the agent is the one on this computer
// and none for any other agent. The library's source row and the
// attachment row both take it, the source first; the two databases share no
// transaction, so a failure between them leaves the source ahead, and
// repeating the change brings both into line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/desktop/agents/agent_list.h"

namespace morvane::desktop {

struct AppState;

inline constexpr std::string_view kFolderNotAttached = "the folder is not attached to this library";

// Sets the access root of an attached folder and answers every agent's
// record for the current library. `access_root` is trimmed of Unicode white
// space; blank or absent takes managed_folder_path (attach_agent_folder.h). A folder the current
// library has not attached fails with "the folder is not attached to this
// library" before anything is written.
std::expected<std::vector<RemoteAgent>, std::string> set_remote_folder_mapping(
    AppState& state, std::string_view agent_id, std::string_view folder_id,
    const std::optional<std::string>& access_root);

}  // namespace morvane::desktop
