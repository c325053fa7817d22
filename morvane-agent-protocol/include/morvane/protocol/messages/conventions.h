// What every caller and server of AgentControl shares: the protocol number,
// the service and method paths, the TLS server name and the protocol checks
// that the request gate and an enrolling agent make.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

// An agent serves exactly this protocol, and every client sends it.
inline constexpr std::uint32_t kProtocolVersion = 6;

inline constexpr std::string_view kAgentControlService = "morvane.agent.v1.AgentControl";
inline constexpr std::string_view kLocalCatalogService = "morvane.agent.v1.LocalCatalog";

// The name every client puts in its TLS handshake, whatever address it dials.
inline constexpr std::string_view kAgentTlsServerName = "morvane-agent";

// "/morvane.agent.v1.AgentControl/<method>".
std::string agent_control_path(std::string_view method);
// "/morvane.agent.v1.LocalCatalog/<method>".
std::string local_catalog_path(std::string_view method);

// The range an agent states in EnrollResponse and AgentState: 6..=6.
pb::ProtocolRange served_protocol_range();

// The request gate's protocol check:
// "unsupported protocol {}; agent supports 6..=6".
std::expected<void, std::string> check_request_protocol(std::uint32_t protocol);

// An enrolling agent's check of the range in the answer: "the agent did not
// report a protocol range", or "agent protocol {}..={} is incompatible with
// this agent's 6..=6" when the range does not admit 6.
std::expected<void, std::string> check_enroll_protocol(const pb::EnrollResponse& answer);

// Stores a processing rate so that -0.0 is written like 0.0 (left out):
// the answer leaves out a rate that compares equal to zero.
void set_operation_rate(pb::OperationInfo& info, double rate);

}  // namespace morvane::protocol
