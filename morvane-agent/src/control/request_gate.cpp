/*
 * Gates each control request through fixed checks in order: the request's clock header against the
 * agent's wall clock, the protocol version, the presence of a client certificate, and then
 * authorize_console with that certificate. The first check that fails decides the gRPC status. A
 * database failure during authorization is logged as an error and answered UNAVAILABLE. Any other
 * authorization failure is logged as a warning and answered PERMISSION_DENIED. internal_status
 * maps an agent error to INTERNAL with its message.
 */
#include "morvane/agent/control/request_gate.h"

#include <nlohmann/json.hpp>

#include "morvane/base/time/clock.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {

std::expected<ConsoleTraffic, grpc::Status> authorize_request(const ControlService& service, const GateCall& call,
                                                               std::string_view console_id, std::uint32_t protocol) {
  // Closed on every way out, refusals included.
  catalog::TimingSpan span = catalog::start_timing_span(catalog::TimingStage::RpcAuthorize);
  const AgentStore& store = service.store;

  // The clock, protocol and certificate checks need no catalogue access, so they run before
  // authorize_console.
  if (auto clock = protocol::check_request_clock(call.clock_header, base::unix_ms_of(*store.shared->clocks.wall));
      !clock) {
    return std::unexpected(clock.error().status());
  }
  if (auto supported = protocol::check_request_protocol(protocol); !supported) {
    return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, supported.error()));
  }
  if (!call.client_certificate) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kCertificateRequired)));
  }

  auto counters = authorize_console(store, console_id, *call.client_certificate);
  if (counters) return *counters;
  const AgentError& error = counters.error();
  // A database failure is reported as UNAVAILABLE, kept apart from a refusal, and its cause goes
  // to the event log.
  if (error.is_database()) {
    log_event(store.events(), "error", "authorization_database_failed",
              {{"console_id", std::string(console_id)}, {"cause", error.full_text()}});
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kDatabaseUnavailable)));
  }
  // A denial logs only the console id, not the error's cause.
  log_event(store.events(), "warn", "authorization_denied", {{"console_id", std::string(console_id)}});
  return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(kConsoleNotAuthorized)));
}

grpc::Status internal_status(const AgentError& error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, error.message());
}

}  // namespace morvane::agent
