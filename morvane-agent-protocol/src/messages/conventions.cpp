// Protocol number, method paths and the two protocol-range checks.
#include "morvane/protocol/messages/conventions.h"

#include <fmt/format.h>

namespace morvane::protocol {

// Forms a gRPC method path as "/" + service + "/" + method. local_catalog_path does the same for
// the other service.
std::string agent_control_path(std::string_view method) {
  return fmt::format("/{}/{}", kAgentControlService, method);
}

std::string local_catalog_path(std::string_view method) {
  return fmt::format("/{}/{}", kLocalCatalogService, method);
}

// Advertises a range holding only this side's version, with min and max both set to
// kProtocolVersion.
pb::ProtocolRange served_protocol_range() {
  pb::ProtocolRange range;
  range.set_min(kProtocolVersion);
  range.set_max(kProtocolVersion);
  return range;
}

// A request passes only with exactly this side's version. Any other number is refused, and the
// message shows that version as the supported range.
std::expected<void, std::string> check_request_protocol(std::uint32_t protocol) {
  if (protocol == kProtocolVersion) return {};
  return std::unexpected(fmt::format("unsupported protocol {}; agent supports {}..={}", protocol,
                                     kProtocolVersion, kProtocolVersion));
}

std::expected<void, std::string> check_enroll_protocol(const pb::EnrollResponse& answer) {
  if (!answer.has_protocol()) return std::unexpected(std::string("the agent did not report a protocol range"));
  const auto& range = answer.protocol();
  // Both ends are inclusive: a range of 1..=3 accepts version 3 but not version 4.
  if (range.min() <= kProtocolVersion && kProtocolVersion <= range.max()) return {};
  return std::unexpected(fmt::format("agent protocol {}..={} is incompatible with this agent's {}..={}",
                                     range.min(), range.max(), kProtocolVersion, kProtocolVersion));
}

void set_operation_rate(pb::OperationInfo& info, double rate) {
  // Negative zero compares equal to 0.0 and is stored as positive zero. Every other value, NaN
  // included, goes through unchanged.
  info.set_rate(rate == 0.0 ? 0.0 : rate);
}

}  // namespace morvane::protocol
