// One folder scan from start to summary: the folder must be reachable and on
// the disk it was catalogued on, then it is listed (unless the listing mode
// says otherwise), its files are planned and processed, and three closing
// stages link capture variants, prune old location history and record the
// scan. Everything runs on the caller's thread, plus an interrupt watcher
// that aborts a running catalogue statement within about 25 ms of a cancel
// request, and the processing engine's readers and workers.
//
// A cancelled scan returns a summary marked cancelled (never the error the
// interrupted statement caused); committed steps stay committed. A scan that
// fails for any other reason (a catalogue write refused, a thread that could
// not start, an exception on the scan thread, the sink's included) returns
// the error, and its last progress record says Failed with the error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/listing/scan_limits.h"

namespace morvane::catalog {

// The folder-scan progress sink is called on the scan thread only; it may
// block. `cancel` is read only.
CatalogResult<FolderScanSummary> run_folder_scan(Database& db, std::int64_t folder_id, const ScanOptions& options,
                                                 const CancelFlag& cancel, const FolderScanSink& sink);

// The description of the descriptor models that the first scan carrying
// models used; none before such a scan.
std::optional<std::string> first_scan_models_description();

// The engine's failure count as the scan reports it in its error total:
// files whose fingerprints failed, that could not be read, or whose
// thumbnail failed. (Metadata failures are counted separately.)
std::uint64_t engine_failure_count(const ProcessingCounters& counters);

}  // namespace morvane::catalog
