/*
 * describe_agent_status must sort every gRPC status code into retry-later or final, and choose the
 * text the user sees. The user sees the status's own message, except for UNIMPLEMENTED, which is
 * replaced by kAgentTooOldForFiles.
 */
#include "morvane/desktop/agents/agent_call_outcome.h"

#include <gtest/gtest.h>

namespace morvane::desktop {
namespace {

TEST(AgentCallOutcome, EveryStatusCodeIsFinalOrTransient) {
  struct Case {
    grpc::StatusCode code;
    bool retry_later;
    bool own_message;  // false: the too-old text replaces it
  };
  // All seventeen codes appear, OK included, and OK counts as retry-later. The final ones are
  // INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, FAILED_PRECONDITION,
  // OUT_OF_RANGE, UNIMPLEMENTED and UNAUTHENTICATED.
  const Case cases[] = {
      {grpc::StatusCode::OK, true, true},
      {grpc::StatusCode::CANCELLED, true, true},
      {grpc::StatusCode::UNKNOWN, true, true},
      {grpc::StatusCode::INVALID_ARGUMENT, false, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true, true},
      {grpc::StatusCode::NOT_FOUND, false, true},
      {grpc::StatusCode::ALREADY_EXISTS, false, true},
      {grpc::StatusCode::PERMISSION_DENIED, false, true},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true, true},
      {grpc::StatusCode::FAILED_PRECONDITION, false, true},
      {grpc::StatusCode::ABORTED, true, true},
      {grpc::StatusCode::OUT_OF_RANGE, false, true},
      {grpc::StatusCode::UNIMPLEMENTED, false, false},
      {grpc::StatusCode::INTERNAL, true, true},
      {grpc::StatusCode::UNAVAILABLE, true, true},
      {grpc::StatusCode::DATA_LOSS, true, true},
      {grpc::StatusCode::UNAUTHENTICATED, false, true},
  };
  for (const auto& c : cases) {
    // Each code is tried with a real message and with an empty one. An empty message passes
    // through as empty, and is replaced only for UNIMPLEMENTED.
    for (const std::string message : {"agent database is temporarily unavailable", ""}) {
      const AgentCallError error = describe_agent_status(grpc::Status(c.code, message));
      EXPECT_EQ(error.retry_later, c.retry_later) << "code " << c.code;
      EXPECT_EQ(error.message, c.own_message ? message : std::string(kAgentTooOldForFiles)) << "code " << c.code;
    }
  }
}

}  // namespace
}  // namespace morvane::desktop
