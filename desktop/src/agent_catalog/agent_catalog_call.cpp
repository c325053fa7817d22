#include "morvane/desktop/agent_catalog/agent_catalog_call.h"

#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {

std::string agent_answer_error(std::string_view operation, std::string_view message) {
  return "the agent's answer to " + std::string(operation) + ": " + std::string(message);
}

std::expected<nlohmann::json, std::string> agent_catalog_answer(AppState& state, std::string_view operation,
                                                                const nlohmann::json& params) {
  auto folders = reconcile_agent_folders(state);
  if (!folders) return std::unexpected(std::move(folders.error()));
  return local_call(operation, *folders, params);
}

}  // namespace morvane::desktop
