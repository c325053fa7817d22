// The listing stage of a folder scan. walk_folder walks the folder's tree
// once, depth first, without following links below the root, decides for
// every entry whether it is a media file, something to skip or an error,
// compares media files with the folder's rows, writes changed files (and new
// files whose size no candidate has) in batches of 500, and hands what is
// left to the reconciliation, which settles moved, new and missing files.
//
// Names are bytes. A name that is not valid UTF-8 is never truncated or
// replaced (two names could become one rel_path, and the stored path would
// name no file): such a media file is not catalogued and is reported as one
// "walk" item event; such a directory is reported once and not entered.
// Neither makes other files count as missing. Entries are read with statx
// relative to their directory's descriptor, never by opening their bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/listing/listing_batch.h"
#include "morvane/catalog/listing/scan_limits.h"

namespace morvane::catalog {

// The extension (after the last ".", ASCII lower case) and kind of a media
// file name; none for names starting with ".", without ".", or of another
// kind. Works on bytes: the name need not be valid UTF-8.
struct MediaName {
  std::string ext;
  bool is_video = false;
};
std::optional<MediaName> classify_media_name(std::string_view name);

// Directories below the root that are never entered: names beginning with
// ".", "@eaDir", "__MACOSX", "$RECYCLE.BIN", "System Volume Information"
// (exact, case-sensitive).
bool is_skipped_directory_name(std::string_view name);

// The path below `root` with components joined by "/" ("" for the root);
// none when the path is not below the root or a component is not valid
// UTF-8.
std::optional<std::string> relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path);

// What tests may replace.
struct ListingHooks {
  FileSystemNameLookup fs_name;  // default: the volume's own name
};

// Lists the folder and reconciles it with the catalogue (see above). Ends
// with Other "folder cannot be listed: <root>: <error>" when the root cannot
// be listed. A cancelled walk returns success; the caller looks at `cancel`.
CatalogResult<void> walk_folder(Database& db, std::int64_t source_id, const std::filesystem::path& root,
                                const ScanOptions& options, const std::atomic<bool>& cancel,
                                FolderScanProgress& progress, std::chrono::steady_clock::time_point& last_progress,
                                FolderScanSummary& summary, ProgressSender& sender, const ListingHooks& hooks = {});

}  // namespace morvane::catalog
