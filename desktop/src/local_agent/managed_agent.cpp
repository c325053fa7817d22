/*
 * Looks up the managed agent's id in the controller database of a data folder. It returns error
 * text on a database failure, an empty optional when no row has managed=1, and otherwise that
 * row's id. Because of LIMIT 1, only one row is read even if several match.
 */
#include "morvane/desktop/local_agent/managed_agent.h"

#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

std::expected<std::optional<std::string>, std::string> managed_agent_id(const std::filesystem::path& data_folder) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare("SELECT agent_id FROM agents WHERE managed=1 LIMIT 1");
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  // A successful step that yields no row means no agent is managed.
  if (!*row) return std::nullopt;
  auto id = stmt->get<std::string>(0);
  if (!id) return std::unexpected(database_text(id.error()));
  return std::optional<std::string>(std::move(*id));
}

std::expected<std::optional<std::string>, std::string> managed_agent_id(const AppState& state) {
  return managed_agent_id(state.data_dir);
}

}  // namespace morvane::desktop
