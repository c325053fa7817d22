// Scan requests from paired consoles, kept idempotent by command receipts:
// one receipt per request id in agent.sqlite, answered the same to every
// copy of the request.
//
// A request is always recorded for the folder's next run (its reset set and
// requested stages are merged in) and queues a scan only when the folder has
// none queued or running. A run takes the recorded requests together and
// notes, at that moment, the receipts it takes on; a completed run completes
// exactly those. Receipts recorded later, or still pending for any other
// reason, get one follow-up run, so a receipt is never completed by a scan
// that did not do what it asked.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/catalog/sources/processing_reset.h"

namespace morvane::agent {

// A request's refresh mode: what is discarded before the scan and what the
// scan is asked to do.
struct RefreshMode {
  catalog::ProcessingReset reset;
  StageSet requested;
};

// "" and "scan", "thumbnails", "metadata", "hashes", "fingerprints", "all",
// matched exactly; none for any other word.
std::optional<RefreshMode> parse_refresh_mode(std::string_view word);

struct ScanRequest {
  std::string console_id;
  std::string folder_id;
  std::string mode;
  std::string request_id;
};

struct ScanReceiptAnswer {
  std::string request_id;
  bool accepted = false;
  std::string message;
  friend bool operator==(const ScanReceiptAnswer&, const ScanReceiptAnswer&) = default;
};

// The request body after the request gate. Errors: NotFound "unknown
// folder"; otherwise the refusal or failure as its message ("unknown
// refresh mode: <word>", "scan request id cannot be empty", "scan request
// <id> already belongs to folder <folder>", "lock the agent database
// writer", database errors).
AgentResult<ScanReceiptAnswer> trigger_scan(const Scanner& scanner, const ScanRequest& request);

// What a run took on for the folder.
struct TakenRequests {
  StageSet work = StageSet::all();
  catalog::ProcessingReset refresh;
  std::optional<std::string> retry;
  std::set<std::string> noted_receipts;
};

// The run's one take: the recorded work, refresh and retry requests and the
// receipts they and the folder's earlier pending receipts stand for. A
// processing pass without a listing takes on no request and no receipt.
AgentResult<TakenRequests> take_scan_requests(const Scanner& scanner, std::string_view folder_id,
                                              bool processing_only);

// The folder's pending receipts, by request id.
AgentResult<std::set<std::string>> pending_receipt_ids(const AgentStore& store, std::string_view folder_id);

// Completes the given receipts that are still pending; answers how many.
AgentResult<std::int64_t> complete_receipts(const AgentStore& store, std::string_view folder_id,
                                            const std::set<std::string>& request_ids);

}  // namespace morvane::agent
