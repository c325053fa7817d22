/*
 * Appends the protocol clock header, formatted from unix_ms, to the answer metadata.
 */
#include "morvane/agent/control/clock_header.h"

#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {

void insert_clock_header(protocol::AnswerMetadata& metadata, std::int64_t unix_ms) {
  metadata.emplace_back(std::string(protocol::kClockHeader), protocol::clock_header_value(unix_ms));
}

}  // namespace morvane::agent
