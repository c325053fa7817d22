// Settling what a folder listing left over: new paths (listed, no row at
// that path) and unseen rows (rows whose path was not listed). Moved files
// keep their rows (inside the folder, or re-homed from another local
// folder), remaining new paths become rows, and unseen rows are confirmed
// against the disk before they are marked missing. Every write step is one
// transaction under the catalogue writer lock, in batches of at most 500;
// committed batches stay when a later step fails or the scan is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/listing/listing_types.h"
#include "morvane/catalog/listing/moved_file_matching.h"
#include "morvane/catalog/listing/scan_limits.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {

struct ReconcileReporting {
  FolderScanProgress* progress = nullptr;
  // Called after the progress message changes; may be empty.
  std::function<void(const FolderScanProgress&)> publish;
  FolderScanSummary* summary = nullptr;
  // ("matching" | "moving", done, total); may be empty.
  StageProgress stage_progress;
  // Replaces the matcher's file reader (tests).
  std::function<CatalogResult<FileDigest>(const std::filesystem::path&)> hasher;
};

// True when everything was applied; false when the cancel flag stopped the
// call at a checkpoint (earlier steps stay committed); the first catalogue
// error otherwise, with its transaction rolled back.
CatalogResult<bool> reconcile_new_and_missing(Database& db, std::int64_t source_id, const ListingOutcome& listing,
                                              const ScanOptions& options, ReconcileReporting& reporting,
                                              const std::atomic<bool>& cancel);

// The closing phase: confirms each id of the missing set against the disk,
// re-homes gone files whose bytes a newer present row of another local
// folder holds, marks the rest missing, and refreshes the folder's identity
// snapshot. Only "no such file" or "not a directory" means gone: any other
// error on the path keeps the row.
CatalogResult<bool> confirm_missing_files(Database& db, std::int64_t source_id, const std::vector<std::int64_t>& missing,
                                          const ListingOutcome& listing, const ScanOptions& options,
                                          ReconcileReporting& reporting, std::int64_t now,
                                          const std::atomic<bool>& cancel);

// Stamps the folder's last_scanned_at (whole seconds) under the writer lock.
CatalogResult<void> touch_source(const std::shared_ptr<WriterLock>& lock, const std::atomic<bool>& cancel, Database& db,
                                 std::int64_t source_id, std::int64_t now);

}  // namespace morvane::catalog
