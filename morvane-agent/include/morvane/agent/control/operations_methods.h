// ListOperations and ControlOperation: a console's view of the agent's
// long-running work and its pause, resume and cancel.
//
// Both read the scan driver's registry, so they see the same live entries
// as the work itself. An agent serving without a scan driver has no live
// work: it lists the stored rows and refuses every control as not running.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <optional>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/operations/operation_record.h"
#include "morvane/agent/operations/operation_registry.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// Every field filled: "" for no folder, error or pause reason, 0 for an
// unfinished finished_at, absent totals and estimate left out. started_at
// and paused_until are not sent.
protocol::pb::OperationInfo to_operation_info(const OperationRecord& record);

// "pause", "resume" and "cancel", byte for byte; anything else is none.
std::optional<OperationAction> parse_operation_action(std::string_view action);

// Newest first: the 200 newest rows of the folder (every folder for an
// empty folder_id) and any live operation beyond them, with live rates.
// A listing failure is Internal with its text. Writes no event.
std::expected<protocol::pb::OperationList, grpc::Status> list_operations_body(
    const ControlService& service, const GateCall& call, const protocol::pb::OperationsRequest& request);

// InvalidArgument "unknown operation action <action>" for an unknown word;
// FailedPrecondition with the registry's text when the change is refused
// or cannot be stored. Logs operation_controlled on success and answers
// the changed record without live values.
std::expected<protocol::pb::OperationInfo, grpc::Status> control_operation_body(
    const ControlService& service, const GateCall& call, const protocol::pb::OperationControlRequest& request);

}  // namespace morvane::agent
