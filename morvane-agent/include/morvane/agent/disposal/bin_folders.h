// Where the Bin and stage folders may lie: never inside a published folder
// (their files would be catalogued again) nor around one.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/agent_folders.h"

namespace morvane::agent {

// Both sides in the publish check's comparison form; the first published
// folder (in the given order) that conflicts names the refusal, which starts
// with `label` ("The stage folder").
AgentResult<void> check_bin_folder_placement(std::string_view label, const std::filesystem::path& candidate,
                                             std::span<const AgentFolder> published);

}  // namespace morvane::agent
