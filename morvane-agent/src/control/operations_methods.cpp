/*
 * Serves the operation registry over control calls: listing operations, optionally for one folder,
 * and pausing, resuming or cancelling one by id. Registry records become OperationInfo messages,
 * and a control action is logged only after the registry accepts it.
 */
#include "morvane/agent/control/operations_methods.h"

#include <memory>
#include <string>

#include "morvane/agent/scan/scanner.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// The scan driver's registry; without one, a registry with no live entries
// over the same store, which lists stored rows and controls nothing.
std::shared_ptr<OperationRegistry> registry_of(const ControlService& service) {
  if (service.scanner) return service.scanner->state().registry;
  // A new registry is built on every call when no scanner is present.
  return std::make_shared<OperationRegistry>(service.store, false);
}

}  // namespace

// Totals, byte totals and the ETA are set only when known, so receivers can tell absent from zero;
// other optionals become empty strings or a finished time of 0.
pb::OperationInfo to_operation_info(const OperationRecord& record) {
  pb::OperationInfo info;
  info.set_id(record.id);
  info.set_kind(record.kind);
  info.set_folder_id(record.folder_id.value_or(""));
  info.set_trigger(record.trigger);
  info.set_state(std::string(operation_state_word(record.state)));
  info.set_phase(record.phase);
  info.set_unit(record.unit);
  info.set_done(record.done);
  if (record.total) info.set_total(*record.total);
  info.set_bytes_done(record.bytes_done);
  if (record.bytes_total) info.set_bytes_total(*record.bytes_total);
  info.set_message(record.message);
  info.set_error(record.error.value_or(""));
  info.set_created_at(record.created_at);
  info.set_updated_at(record.updated_at);
  info.set_finished_at(record.finished_at.value_or(0));
  protocol::set_operation_rate(info, record.rate);
  if (record.eta_seconds) info.set_eta_seconds(*record.eta_seconds);
  info.set_held_by_global_pause(record.held_by_global_pause);
  info.set_pause_reason(record.pause_reason.value_or(""));
  return info;
}

// Matching is exact and case-sensitive, so "Pause" or an empty action gives none.
std::optional<OperationAction> parse_operation_action(std::string_view action) {
  if (action == "pause") return OperationAction::Pause;
  if (action == "resume") return OperationAction::Resume;
  if (action == "cancel") return OperationAction::Cancel;
  return std::nullopt;
}

std::expected<pb::OperationList, grpc::Status> list_operations_body(const ControlService& service, const GateCall& call,
                                                                    const pb::OperationsRequest& request) {
  return run_gated(service, call, request,
                   [&](const ConsoleTraffic&) -> std::expected<pb::OperationList, grpc::Status> {
                     std::optional<std::string> folder;
                     // An empty folder id means operations of all folders.
                     if (!request.folder_id().empty()) folder = request.folder_id();
                     auto records = registry_of(service)->list_operations(folder);
                     if (!records) return std::unexpected(internal_status(records.error()));
                     pb::OperationList list;
                     for (const OperationRecord& record : *records) *list.add_operations() = to_operation_info(record);
                     return list;
                   });
}

std::expected<pb::OperationInfo, grpc::Status> control_operation_body(const ControlService& service,
                                                                      const GateCall& call,
                                                                      const pb::OperationControlRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::OperationInfo, grpc::Status> {
        const auto action = parse_operation_action(request.action());
        // An unknown action is refused before the registry is touched.
        if (!action) {
          return std::unexpected(
              grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown operation action " + request.action()));
        }
        auto record = registry_of(service)->control_operation(request.operation_id(), *action);
        // Any registry refusal, such as an unknown id, is reported as FAILED_PRECONDITION with its
        // message.
        if (!record)
          return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, record.error().message()));
        // The log names the record's own id, as returned by the registry.
        log_event(service.store.events(), "info", "operation_controlled",
                  {{"console_id", request.console_id()}, {"operation_id", record->id}, {"action", request.action()}});
        return to_operation_info(*record);
      });
}

}  // namespace morvane::agent
