// The scan methods of AgentControl that act on one folder's scan as a whole:
// TriggerScan, CancelScan and GetScanProgress. All three are thin: the scan
// driver queues, cancels and keeps the live status; these bodies check the
// request, call it and put its answer in the message.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::string_view kUnknownScanFolder = "unknown folder";
inline constexpr std::string_view kCancelRequested = "cancellation requested";
inline constexpr std::string_view kScanNotActive = "scan is not active";

// After the gate: the scan request with its command receipt. NotFound
// kUnknownScanFolder for a folder this agent does not publish (or cannot
// read); every other refusal or failure is InvalidArgument with its own
// message.
std::expected<protocol::pb::CommandReceipt, grpc::Status> trigger_scan_body(const ControlService& service,
                                                                            const Scanner& scanner,
                                                                            const GateCall& call,
                                                                            const protocol::pb::ScanRequest& request);

// After the gate: NotFound kUnknownScanFolder when the folder is not
// published (or the folder list is unreadable), then InvalidArgument
// kRequestIdNotUuid for a request id in no UUID form. Otherwise the
// folder's queued or running scan is cancelled and the receipt is accepted
// either way; its message tells whether a scan was reached. `mode` is not
// read. Without a scanner no scan is ever active. Event
// scan_cancel_requested (console_id, folder_id, active).
std::expected<protocol::pb::CommandReceipt, grpc::Status> cancel_scan_body(const ControlService& service,
                                                                           const GateCall& call,
                                                                           const protocol::pb::ScanRequest& request);

// After the gate: the folder's live status as the driver holds it, the idle
// record for any id it holds none for (unpublished and empty ids included).
// A finished scan's last status stays until the folder is queued again.
std::expected<protocol::pb::ScanProgress, grpc::Status> scan_progress_body(
    const ControlService& service, const GateCall& call, const protocol::pb::ProgressRequest& request);

}  // namespace morvane::agent
