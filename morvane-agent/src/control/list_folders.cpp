/*
 * Lists every agent folder with its scan phase and catalogue stats, and the overall data version,
 * by loading the config, the folder catalogue states and the folder list. Each folder is paired
 * with the state whose folder id matches exactly.
 */
#include "morvane/agent/control/list_folders.h"

#include <algorithm>

#include "morvane/agent/control/folder_info.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::agent {

namespace pb = protocol::pb;

AgentResult<PublishedFolderList> list_published_folders(const AgentStore& store, const Scanner* scanner) {
  catalog::TimingSpan span = catalog::start_timing_span(catalog::TimingStage::RpcListFolders);
  auto config = load_agent_config(store);
  if (!config) return fail(std::move(config.error()));
  auto states = list_folder_catalog_states(store.agent_path);
  if (!states) return fail(std::move(states.error()));
  auto folders = list_agent_folders(store);
  if (!folders) return fail(std::move(folders.error()));

  PublishedFolderList list;
  // A negative catalogue version is clamped to zero.
  list.data_version = std::max<std::int64_t>(config->catalog_version, 0);
  for (auto& folder : *folders) {
    // Both lists are in folder id order; a linear match would do, but the
    // lists are small and this keeps the exact-id rule plain.
    const auto state = std::ranges::find(*states, folder.folder_id, &FolderCatalogState::folder_id);
    // A folder with no matching state gets a null pointer, so its entry carries no stats.
    list.folders.push_back(folder_info(scanner, std::move(folder), state == states->end() ? nullptr : &*state));
  }
  return list;
}

std::expected<pb::FolderList, grpc::Status> list_folders(const ControlService& service, const GateCall& call,
                                                         const pb::FolderRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::FolderList, grpc::Status> {
    auto list = list_published_folders(service.store, service.scanner.get());
    if (!list) return std::unexpected(internal_status(list.error()));
    pb::FolderList answer;
    for (auto& folder : list->folders) *answer.add_folders() = std::move(folder);
    // The data version was clamped to zero or more, so this cast keeps its value.
    answer.set_data_version(static_cast<std::uint64_t>(list->data_version));
    return answer;
  });
}

}  // namespace morvane::agent
