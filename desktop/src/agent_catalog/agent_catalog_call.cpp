/*
 * Answers catalogue and operation calls over the local agent link. Before a call, the library's
 * agent-linked folders are reconciled with the agent's folder list, and the folders that result go
 * with the call. A reconciliation error is returned as it is, and the call is then not made.
 */
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"

#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"
#include "morvane/desktop/local_link/operation_table.h"

namespace morvane::desktop {

// Builds the text for a fault in an agent's answer: operation "get_file" and message "bad id" give
// "the agent's answer to get_file: bad id".
std::string agent_answer_error(std::string_view operation, std::string_view message) {
  return "the agent's answer to " + std::string(operation) + ": " + std::string(message);
}

std::expected<nlohmann::json, std::string> agent_catalog_answer(AppState& state, std::string_view operation,
                                                                const nlohmann::json& params) {
  auto folders = reconcile_agent_folders(state);
  if (!folders) return std::unexpected(std::move(folders.error()));
  return local_call(operation, *folders, params);
}

std::expected<nlohmann::json, std::string> agent_operation_answer(AppState& state, std::string_view operation,
                                                                  const nlohmann::json& params,
                                                                  const std::atomic<bool>& cancel,
                                                                  const LocalProgressSink& on_progress) {
  std::vector<LocalFolder> folders;
  const auto row = find_local_operation(operation);
  // Reconciles only when the operation is not in the table or its row needs the library's folders.
  // Other rows run with an empty folder list, and cancel and on_progress pass straight through.
  if (!row || row->folders == LocalFolderScope::library) {
    auto reconciled = reconcile_agent_folders(state);
    if (!reconciled) return std::unexpected(std::move(reconciled.error()));
    folders = std::move(*reconciled);
  }
  return run_local_operation(operation, folders, params, cancel, on_progress);
}

}  // namespace morvane::desktop
