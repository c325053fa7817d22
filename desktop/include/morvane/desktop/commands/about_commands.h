// What the About view shows (the program's version, the current library's
// paths, ExifTool and the descriptor models) and the acknowledgement of the
// terms of use, which each library keeps for itself.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/desktop/metadata/exiftool_version.h"

namespace morvane::desktop {

class AppState;
class CommandBodies;

// The About view's record: version, dataDir, dbPath, thumbsDir,
// exiftoolPath, exiftoolVersion (null without ExifTool or when asking it
// failed or ran past the deadline), models.
nlohmann::ordered_json app_info(const AppState& state, std::string_view version,
                                std::uint64_t exiftool_deadline_secs = kExifToolVersionDeadlineSecs);

void add_about_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
