// The page's commands on the open duplicate result and the saved searches:
// read and clear the open result, clear the ad-hoc comparison's thumbnails,
// save the open result under a name, list and rename saved searches.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace morvane::desktop {

class CommandBodies;

// The folder where the ad-hoc comparison of chosen files keeps its
// thumbnails, inside a library's thumbnails folder.
inline constexpr const char* kAdhocCompareFolder = "_adhoc";

// Removes `thumbnails`/_adhoc with everything in it. A link there is
// removed itself; what it points to is never followed. Nothing there is no
// error.
std::expected<void, std::string> clear_adhoc_compare(const std::filesystem::path& thumbnails);

void add_duplicate_result_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
