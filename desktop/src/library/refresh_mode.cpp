/*
 * Maps a refresh mode word to RefreshMode. An empty word means a scan, and "hashes" is another
 * name for fingerprints.
 */
#include "morvane/desktop/library/refresh_mode.h"

#include <string>

namespace morvane::desktop {

catalog::CatalogResult<RefreshMode> parse_refresh_mode(std::string_view text) {
  if (text.empty() || text == "scan") return RefreshMode::Scan;
  if (text == "thumbnails") return RefreshMode::Thumbnails;
  if (text == "metadata") return RefreshMode::Metadata;
  if (text == "hashes" || text == "fingerprints") return RefreshMode::Fingerprints;
  if (text == "all") return RefreshMode::All;
  // Words are matched with case, so "Scan" fails here.
  return std::unexpected(catalog::CatalogError::other("unknown refresh mode: " + std::string(text)));
}

}  // namespace morvane::desktop
