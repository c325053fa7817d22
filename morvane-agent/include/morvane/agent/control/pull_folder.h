// PullFolder: one page of a folder this agent holds, for an agent that
// keeps a copy of it. The answer carries the agent's clock.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/control/agent_control_service.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// After the gate: the page server's page, named by the request's owner and
// folder and sealed with its checksum, with `x-morvane-time`; any failure of
// the page server is NotFound with its own message.
protocol::BodyResult<protocol::pb::FolderPage> pull_folder(const ControlService& service, const GateCall& call,
                                                           const protocol::pb::FolderPageRequest& request);

}  // namespace morvane::agent
