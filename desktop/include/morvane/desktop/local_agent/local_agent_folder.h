// Cataloguing a folder of this computer through the managed agent: the
// agent publishes the folder (`local-add-folder`), the registry learns of it
// from a refresh of the agent, and the current library attaches it as a
// source of kind 'remote' whose access root is the folder's own path.
//
// Everything here blocks (an agent run, the network, SQLite, the local
// link): run it where blocking is allowed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "morvane/catalog/sources/source.h"

namespace morvane::desktop {

class AppState;

inline constexpr std::string_view kNoNewFolderText = "the agent did not report the new folder";
inline constexpr std::string_view kLocalAgentNotInstalledText = "the local agent is not installed";

// The first word of `output` (words separated by Unicode white space);
// empty when there is none.
std::string_view first_word(std::string_view output);

// Has the agent publish `path`, refreshes `agent_id` so the registry holds
// the new folder, and attaches it to the current library with `path` as its
// access root and `role` as given. Answers the library's source, or the
// first failing step's text ("the agent did not report the new folder" for
// an answer without a word).
std::expected<catalog::Source, std::string> add_folder_via_local_agent(const std::string& path, AppState& state,
                                                                       std::string_view agent_id,
                                                                       std::string_view role);

// The page's command: through the managed agent; "the local agent is not
// installed" without one, and then the agent program is not run.
std::expected<catalog::Source, std::string> add_local_agent_folder(AppState& state, const std::string& path,
                                                                   std::string_view role);

}  // namespace morvane::desktop
