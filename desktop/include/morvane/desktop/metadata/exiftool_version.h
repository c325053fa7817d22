// The version of the ExifTool the program found, for the About view.
//
// One short ExifTool run ("-ver") that has ended before the call returns.
// It runs under a deadline: an ExifTool that hangs must not hold the
// command thread, and every other command behind it, for ever.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::desktop {

inline constexpr std::uint64_t kExifToolVersionDeadlineSecs = 30;

// The version text (standard output, trimmed; may be empty). Errors: Io when
// ExifTool cannot be started; ExifTool with the trimmed standard error on an
// unsuccessful exit; Other "timed out after {deadline}s" past the deadline
// (the run is killed).
catalog::CatalogResult<std::string> exiftool_version(const catalog::ExifToolCommand& location,
                                                     std::uint64_t deadline_secs = kExifToolVersionDeadlineSecs);

}  // namespace morvane::desktop
