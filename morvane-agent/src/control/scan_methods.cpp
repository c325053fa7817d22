/*
 * Gated handlers for starting, cancelling and watching a folder's scan. trigger_scan_body passes
 * the request to trigger_scan and copies its answer into a receipt. An unknown folder becomes
 * NOT_FOUND, and every other error becomes INVALID_ARGUMENT. cancel_scan_body checks the folder
 * and the request id, cancels through the scanner when there is one, and always accepts.
 * scan_progress_body reads the status from the scanner, or from scan_status when the service has
 * none.
 */
#include "morvane/agent/control/scan_methods.h"

#include "morvane/agent/control/delete_files.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/scan/scan_requests.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

grpc::Status unknown_folder() { return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kUnknownScanFolder)); }

}  // namespace

std::expected<pb::CommandReceipt, grpc::Status> trigger_scan_body(const ControlService& service, const Scanner& scanner,
                                                                  const GateCall& call,
                                                                  const pb::ScanRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::CommandReceipt, grpc::Status> {
        auto answer = trigger_scan(
            scanner, ScanRequest{request.console_id(), request.folder_id(), request.mode(), request.request_id()});
        if (!answer) {
          const AgentError& error = answer.error();
          // Only a NotFound error carrying exactly kUnknownScanFolder maps to NOT_FOUND; any other
          // NotFound falls through to INVALID_ARGUMENT.
          if (error.kind() == AgentErrorKind::NotFound && error.message() == kUnknownScanFolder) {
            return std::unexpected(unknown_folder());
          }
          // Every other trigger_scan error is reported as INVALID_ARGUMENT with its message.
          return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message()));
        }
        pb::CommandReceipt receipt;
        receipt.set_request_id(std::move(answer->request_id));
        receipt.set_accepted(answer->accepted);
        receipt.set_message(std::move(answer->message));
        return receipt;
      });
}

std::expected<pb::CommandReceipt, grpc::Status> cancel_scan_body(const ControlService& service, const GateCall& call,
                                                                 const pb::ScanRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::CommandReceipt, grpc::Status> {
        // The folder is checked before the request id, so an unknown folder is reported even when
        // the id is also malformed.
        if (!find_agent_folder(service.store, request.folder_id())) return std::unexpected(unknown_folder());
        if (!is_request_uuid(request.request_id())) {
          return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kRequestIdNotUuid)));
        }
        // With no scanner, or no active scan for the folder, active is false and nothing is
        // cancelled.
        const bool active = service.scanner && cancel_scan(*service.scanner, request.folder_id());
        log_event(service.store.events(), "info", "scan_cancel_requested",
                  {{"console_id", request.console_id()}, {"folder_id", request.folder_id()}, {"active", active}});
        pb::CommandReceipt receipt;
        receipt.set_request_id(request.request_id());
        // The receipt is accepted even when no scan was running; only the message tells the two
        // cases apart.
        receipt.set_accepted(true);
        receipt.set_message(std::string(active ? kCancelRequested : kScanNotActive));
        return receipt;
      });
}

std::expected<pb::ScanProgress, grpc::Status> scan_progress_body(const ControlService& service, const GateCall& call,
                                                                 const pb::ProgressRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::ScanProgress, grpc::Status> {
    ScanStatus status =
        service.scanner ? get_scan_status(*service.scanner, request.folder_id()) : scan_status(request.folder_id());
    pb::ScanProgress progress;
    progress.set_folder_id(std::move(status.folder_id));
    progress.set_phase(std::move(status.phase));
    progress.set_found(status.found);
    progress.set_done(status.done);
    progress.set_total(status.total);
    progress.set_errors(status.errors);
    progress.set_message(std::move(status.message));
    progress.set_details_json(std::move(status.details_json));
    return progress;
  });
}

}  // namespace morvane::agent
