// How messages and event details name one of an agent's published folders:
// by its stored label, or by its id when the label cannot be read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::desktop {

// The `label` of the agent's `agent_folders` row for `folder_id`; the folder
// id itself when controller.sqlite cannot be opened or read, or the agent
// does not publish that folder. Never fails.
std::string agent_folder_label(const std::filesystem::path& data_folder, std::string_view agent_id,
                               std::string_view folder_id);

}  // namespace morvane::desktop
