// One scan of one published folder, run once its worker holds the scan
// slot, and the routines that end a run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/operations/operation_record.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/base/process/env.h"

namespace morvane::agent {

enum class ScanRunEnd { Completed, Cancelled };

inline constexpr std::string_view kExifToolMissing =
    "ExifTool is unavailable; install a complete agent bundle or set MORVANE_EXIFTOOL";

// Blocks for the whole scan (the worker runs it on the blocking pool). An
// error is a failure of the run, never a cancel; a cancel seen at any check
// is Cancelled.
AgentResult<ScanRunEnd> run_scan(const Scanner& scanner, std::string_view folder_id,
                                 const catalog::CancelFlag& cancel);

// Every cancelled ending: the operation, the receipts (failed "cancelled"),
// the "cancelled" phase, the folder's entries.
void finish_cancelled_scan(const Scanner& scanner, std::string_view folder_id,
                           const std::shared_ptr<ScanControl>& control);

// Finishes the folder's live scan operation, if it has one.
void finish_scan_operation(const Scanner& scanner, std::string_view folder_id, OperationState state,
                           std::optional<std::string> error);

// Removes this run's per-folder entries unless a newer scan of the folder
// already owns them. With `keep_requests` the requests and receipts that
// arrived for a follow-up run stay.
void forget_scan_state(const Scanner& scanner, std::string_view folder_id,
                       const std::shared_ptr<ScanControl>& control, bool keep_requests = false);

// After a completed run: whether requests were recorded after the run took
// its own, or receipts of the folder are still pending that the run did not
// take on. False when a newer scan of the folder was queued meanwhile.
bool follow_up_needed(const Scanner& scanner, std::string_view folder_id, const std::shared_ptr<ScanControl>& control);

// MORVANE_DINOHASH is exactly "1".
bool dinohash_env_enabled(const base::EnvLookup& env = base::process_env());

}  // namespace morvane::agent
