// How much of a folder a rescan redoes, as the page and the agent's scan
// worker write it.
#pragma once

#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::desktop {

enum class RefreshMode { Scan, Thumbnails, Metadata, Fingerprints, All };

// The whole text, case-sensitively: "" and "scan", "thumbnails", "metadata",
// "hashes" and "fingerprints", "all"; anything else fails with
// "unknown refresh mode: <text>".
catalog::CatalogResult<RefreshMode> parse_refresh_mode(std::string_view text);

}  // namespace morvane::desktop
