/*
 * Serves the console's request to change the bin and stage folders. The call is admitted through
 * run_gated, and an empty bin path is refused when the agent has no default bin. set_bin_folders
 * stores and checks the pair, the change is logged, and bin_folder_settings builds the reply. The
 * reply is built from the stored values rather than the requested ones, so the console sees what
 * was actually kept.
 */
#include "morvane/agent/control/bin_folders.h"

#include <string>

#include <nlohmann/json.hpp>

#include "morvane/agent/disposal/bin_folders.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {

namespace pb = protocol::pb;

// Copies the stored bin and stage paths into the reply, then adds kBinKind and the agent's default
// bin path, so the default travels alongside a stored bin path that may be empty.
pb::BinFolders bin_folder_settings(const BinFolderSettings& settings, std::string_view default_bin_path) {
  pb::BinFolders answer;
  answer.set_bin_kind(std::string(kBinKind));
  answer.set_bin_path(settings.bin_path);
  answer.set_bin_default_path(std::string(default_bin_path));
  answer.set_stage_path(settings.stage_path);
  return answer;
}

std::expected<pb::BinFolders, grpc::Status> set_bin_folders_body(const ControlService& service, const GateCall& call,
                                                                  const pb::BinFoldersRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::BinFolders, grpc::Status> {
    // Storing such a pair would only move the refusal to the first "bin"
    // request; the console learns it while it can still choose a folder.
    if (base::trim_unicode_whitespace(request.bin_path()).empty() && service.default_bin_path.empty())
      return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kNoBinFolder)));
    // Any refusal from set_bin_folders becomes INVALID_ARGUMENT carrying the error's full text,
    // and nothing is logged in that case.
    auto stored = set_bin_folders(service.store, request.bin_path(), request.stage_path());
    if (!stored) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, stored.error().full_text()));
    log_event(service.store.events(), "info", "bin_folders_changed",
              {{"console_id", request.console_id()},
               {"bin_path", stored->bin_path},
               {"stage_path", stored->stage_path}});
    return bin_folder_settings(*stored, service.default_bin_path);
  });
}

}  // namespace morvane::agent
