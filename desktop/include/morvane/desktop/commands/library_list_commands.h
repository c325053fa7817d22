// The page's library list and settings view: where the current library
// lives, taking a library off the list of known libraries, naming a
// library, and showing the current library's folder in the file manager.
// None of these changes the current library.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace morvane::desktop {

class AppState;
class CommandBodies;

inline constexpr const char* kSwitchBeforeForgetting = "Switch to another library before removing this one from the list.";

// Takes every entry naming `path` off the registry; the folder is left as
// it is. Refused for the current library, compared as written ("/" and "."
// components and a trailing "/" make no difference).
std::expected<void, std::string> forget_library(AppState& state, const std::string& path);

// Stores the name (trimmed; blank removes it) in the library's own
// database when the folder holds one, then in the registry, adding the
// folder to the list when it is not listed.
std::expected<void, std::string> rename_library(AppState& state, const std::string& path, const std::string& name);

void add_library_list_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
