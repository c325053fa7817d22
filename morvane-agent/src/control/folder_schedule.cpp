/*
 * Handles a request to change one folder's scan interval: the schedule is set, the folder's
 * catalogue state is looked up, the change is logged and the updated folder description is
 * returned.
 */
#include "morvane/agent/control/folder_schedule.h"

#include <string>

#include <nlohmann/json.hpp>

#include "morvane/agent/control/folder_info.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/folders/folder_catalog_state.h"

namespace morvane::agent {

namespace pb = protocol::pb;

std::expected<pb::RemoteFolder, grpc::Status> set_folder_schedule_body(const ControlService& service,
                                                                      const GateCall& call,
                                                                      const pb::FolderScheduleRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::RemoteFolder, grpc::Status> {
    auto folder = set_folder_schedule(service.store, request.folder_id(), request.scan_interval_seconds());
    // Any failure from set_folder_schedule, such as an unknown folder, is reported as
    // INVALID_ARGUMENT with its message.
    if (!folder) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, folder.error().message()));
    auto state = find_folder_catalog_state(service.store.agent_path, request.folder_id());
    // A failed state lookup is an internal error, not a bad request.
    if (!state) return std::unexpected(internal_status(state.error()));
    log_event(service.store.events(), "info", "folder_schedule_changed",
              {{"console_id", request.console_id()},
               {"folder_id", request.folder_id()},
               {"interval_seconds", request.scan_interval_seconds()}});
    // The state is passed by address so folder_info fills in the folder stats.
    return folder_info(service.scanner.get(), std::move(*folder), &*state);
  });
}

}  // namespace morvane::agent
