// SetFolderSchedule: a console sets how often the agent rescans one of its
// published folders. The periodic scheduler reads the stored interval on
// each pass, so nothing is notified; the answer is the folder as ListFolders
// reports it, built after the change.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// After the gate: stores the interval and logs folder_schedule_changed (also
// when the value was already stored). Failures of setting it (an interval
// below 60 seconds or beyond the stored column's range, an unknown folder,
// the writer lock, the database) are InvalidArgument with their message; a
// missing or unreadable catalogue state afterwards is Internal, the new
// interval staying stored.
std::expected<protocol::pb::RemoteFolder, grpc::Status> set_folder_schedule_body(
    const ControlService& service, const GateCall& call, const protocol::pb::FolderScheduleRequest& request);

}  // namespace morvane::agent
