// Folders of the agent on this computer lie on this computer, so the current
// library opens their files directly: each attachment of such a folder that
// has no access root yet gets the folder's own path as one, in the library's
// source and in the attachment row. An access root already set is never
// changed, even when the folder has moved since.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_gate.h"

namespace morvane::desktop {

// For any agent but the managed one there is nothing to map. Rows are
// mapped one at a time, each library update and attachment update
// committing on its own; the first failure ends the step with its text and
// the rows before it stay mapped, so the next check retries only the rest.
std::expected<void, std::string> map_local_agent_folders(const std::filesystem::path& data_folder,
                                                         LibraryGate& gate, const LibraryPaths& library,
                                                         std::string_view agent_id);

}  // namespace morvane::desktop
