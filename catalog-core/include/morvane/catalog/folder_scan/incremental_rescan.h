// Applying one batch of changes that change tracking saw in a folder: only
// the dirty directories are listed (a non-recursive scope one level deep, a
// recursive one to its leaves, new subdirectories followed), listed files
// are compared with their rows, what is left goes to the listing
// reconciliation (moves, new rows, missing rows), and files the tracker saw
// being written are hashed again and reset when their bytes changed.
//
// Only catalogue rows are written: new and changed files stay pending for a
// later scan's processing. A directory that is gone makes its rows unseen;
// any other error reading a directory shields the rows below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/listing/moved_file_matching.h"
#include "morvane/catalog/listing/scan_limits.h"

namespace morvane::catalog {

struct DirtyScope {
  std::string rel_dir;  // "" is the whole folder
  bool recursive = false;

  friend bool operator==(const DirtyScope&, const DirtyScope&) = default;
};

// Sorted by rel_dir (non-recursive first), duplicates dropped, and every
// scope that a recursive scope covers dropped.
std::vector<DirtyScope> normalize_dirty_scopes(std::vector<DirtyScope> scopes);

// `stage_progress` receives ("listing", walker results, none) every 500
// results and ("checking_written", k, n); the reconciliation adds its own
// words. A cancel seen while listing gives a summary marked cancelled; one
// seen while waiting for the writer lock is Other "scan cancelled".
CatalogResult<FolderScanSummary> rescan_changed_paths(Database& db, std::int64_t source_id,
                                                      const std::vector<DirtyScope>& scopes,
                                                      const std::vector<std::string>& written,
                                                      const ScanOptions& options, const std::atomic<bool>& cancel,
                                                      const StageProgress& stage_progress);

}  // namespace morvane::catalog
