/*
 * Looks up the label stored for one agent's folder in the controller database. It returns the
 * folder id itself when the database will not open, the query fails, no row matches or the label
 * cannot be read.
 */
#include "morvane/desktop/agents/agent_folder_label.h"

#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"

namespace morvane::desktop {

std::string agent_folder_label(const std::filesystem::path& data_folder, std::string_view agent_id,
                               std::string_view folder_id) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::string(folder_id);
  auto stmt = db->prepare("SELECT label FROM agent_folders WHERE agent_id=?1 AND folder_id=?2");
  if (!stmt) return std::string(folder_id);
  stmt->bind(1, agent_id).bind(2, folder_id);
  auto row = stmt->step();
  // A failed step and a step that finds no row both end in the fallback, so callers never see an
  // error.
  if (!row || !*row) return std::string(folder_id);
  auto label = stmt->get<std::string>(0);
  return label ? std::move(*label) : std::string(folder_id);
}

}  // namespace morvane::desktop
