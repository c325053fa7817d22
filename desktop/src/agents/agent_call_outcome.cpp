#include "morvane/desktop/agents/agent_call_outcome.h"

namespace morvane::desktop {

AgentCallError describe_agent_status(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAUTHENTICATED:
      return {false, status.error_message()};
    case grpc::StatusCode::UNIMPLEMENTED:
      return {false, std::string(kAgentTooOldForFiles)};
    default:
      // Cancelled, Unknown, DeadlineExceeded, Unavailable and the codes of a
      // damaged or interrupted answer (ResourceExhausted, Aborted, Internal,
      // DataLoss): the next attempt may succeed.
      return {true, status.error_message()};
  }
}

}  // namespace morvane::desktop
