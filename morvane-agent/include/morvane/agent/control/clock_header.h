// The answers agents exchange for mesh sync carry the answering agent's
// clock, so the caller can tell when the two clocks drift apart.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>

#include "morvane/agent/state/agent_store.h"
#include "morvane/base/time/clock.h"
#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::agent {

// Adds `x-morvane-time` with `unix_ms` as its decimal text.
void insert_clock_header(protocol::AnswerMetadata& metadata, std::int64_t unix_ms);

// A body's answer stamped with the agent's clock, read as it leaves; a
// refusal carries no header.
template <class M>
protocol::BodyResult<M> with_clock_header(std::expected<M, grpc::Status>&& answer, const AgentStore& store) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  protocol::AnswerMetadata metadata;
  insert_clock_header(metadata, base::unix_ms_of(*store.shared->clocks.wall));
  return protocol::Reply<M>(std::move(*answer), std::move(metadata));
}

}  // namespace morvane::agent
