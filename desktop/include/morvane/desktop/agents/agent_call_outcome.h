// What a failed call to an agent means for the work that made it: final
// (the same request will fail again: a refusal, a bad request, an agent too
// old for the method) or transient (the agent or the network may recover,
// so the work is tried again later).
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "morvane/desktop/agents/agent_connection.h"

namespace morvane::desktop {

inline constexpr std::string_view kAgentTooOldForFiles =
    "this agent is too old to verify or delete files; update it";

// Sorts a failed call's status by its code. Final, with the status's own
// message (empty included): InvalidArgument, NotFound, AlreadyExists,
// PermissionDenied, FailedPrecondition, OutOfRange, Unauthenticated; and
// Unimplemented, with kAgentTooOldForFiles. Every other code is transient
// with the status's own message.
AgentCallError describe_agent_status(const grpc::Status& status);

}  // namespace morvane::desktop
