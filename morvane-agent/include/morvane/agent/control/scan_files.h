// ScanFiles: a console's review of the files of one folder that scans did
// not handle completely. "list" pages the folder's problem files (excluded
// by the user, missing, or failing a processing step); "retry" has the next
// scan of the folder clear their marks and process them again; "skip" tells
// the running scan to drop one file in work and excludes it from later scans
// until it is retried. Every answer is a JSON object text.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::string_view kUnknownScanFileAction = "Unknown scan file action";
inline constexpr std::string_view kFinishScanBeforeRetry = "Cancel or finish the current scan before retrying files";
inline constexpr std::string_view kFileNotInWork = "File is no longer being processed; refresh progress";
inline constexpr std::string_view kExclusionWaitsForWriter =
    "Skip requested, but saving the exclusion is still waiting for the catalog writer; check Progress before retrying";
inline constexpr std::string_view kFileNoLongerCatalogued = "File is no longer catalogued";
inline constexpr std::string_view kSkippedByUser = "Skipped by user during scan";
// How long "skip" waits for a busy catalogue writer before it answers.
inline constexpr std::chrono::milliseconds kExclusionWriterPatience{3000};

// One page of the source's problem files, {"items":[...],"total":N}: `kind`
// filters ("" every problem file, "skipped", "missing" or "failed"; any
// other word matches none), `limit` is taken within 1..200, in file id
// order after `offset` rows. Reads without a lock or transaction.
AgentResult<nlohmann::json> list_problem_files(const AgentStore& store, std::int64_t source_id, std::string_view kind,
                                               std::uint64_t offset, std::uint64_t limit);

// Records the user's exclusion of the source's file with this uuid (replacing
// an earlier one), holding the catalogue writer; a busy writer is tried
// again every 25 ms until `patience` has passed since the first try, then
// fails with kExclusionWaitsForWriter. kFileNoLongerCatalogued when no file
// of the source has the uuid.
AgentResult<void> save_scan_exclusion(const AgentStore& store, std::int64_t source_id, std::string_view file_uuid,
                                      std::chrono::milliseconds patience = kExclusionWriterPatience);

// After the gate: Internal with the lookup's message ("unknown agent folder
// <id>") when the folder is not published; InvalidArgument
// kUnknownScanFileAction for an action other than "list", "retry" or
// "skip" (case matters). "retry" is refused with FailedPrecondition
// kFinishScanBeforeRetry while the folder's scan is queued or running (or
// when another request queued it first; the retry then rides on that
// scan). "skip" is refused with FailedPrecondition kFileNotInWork when the
// folder's running scan has no file with that uuid in work; once the file is
// marked, failing to save the exclusion is Internal (the running scan still
// skips the file and records the exclusion as it commits). Events
// scan_files_retry_requested and scan_file_skip_requested (folder_id,
// file_uuid).
std::expected<protocol::pb::LocalReply, grpc::Status> scan_files_body(const ControlService& service,
                                                                      const Scanner& scanner, const GateCall& call,
                                                                      const protocol::pb::ScanFilesRequest& request);

}  // namespace morvane::agent
