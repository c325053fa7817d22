// The three catalogue stages that close a folder scan after its files were
// processed: proposing links between the encodings of one capture, pruning
// old location history, and stamping the folder as completely processed.
//
// Each takes the catalogue writer lock by polling (Other "scan cancelled"
// when the scan is cancelled meanwhile, before any statement runs) and holds
// it until its last statement has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {

inline constexpr std::int64_t kLocationHistorySecs = 31'536'000;  // 365 days
inline constexpr std::string_view kCaptureVariantEvidence = "same folder, same name stem and capture time";

// The name stem of a path: rel_path without ".ext" when it ends in a dot and
// the extension (ASCII case ignored), else the whole path. The folder part
// stays, so equal stems always share a folder.
std::string capture_name_stem(std::string_view rel_path, std::string_view ext);

// Inserts a candidate 'alternate_encoding' relation (smaller asset id first)
// between the assets of the folder's present, hashed files that share name
// stem, kind and capture time, where the member with the smaller file id has
// a capture time from its metadata. Existing relations are left as they
// are. All pairs in one transaction; returns the number inserted.
CatalogResult<std::int64_t> link_capture_variants(const std::shared_ptr<WriterLock>& lock,
                                                  const std::atomic<bool>& cancel, Database& db,
                                                  std::int64_t folder_id);

// Deletes location events older than 365 days; returns how many.
CatalogResult<std::int64_t> prune_location_history(const std::shared_ptr<WriterLock>& lock,
                                                   const std::atomic<bool>& cancel, Database& db);

// Sets the folder's processed_at to now; returns the rows changed (0 for an
// unknown folder).
CatalogResult<std::int64_t> record_folder_processed(const std::shared_ptr<WriterLock>& lock,
                                                    const std::atomic<bool>& cancel, Database& db,
                                                    std::int64_t folder_id);

}  // namespace morvane::catalog
