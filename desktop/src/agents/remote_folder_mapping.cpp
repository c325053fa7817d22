/*
 * Sets the access root of one folder that an agent has attached to the current library, then
 * returns the refreshed agent list. A missing or whitespace-only root falls back to the agent's
 * managed folder path. The attachment's source id is looked up in the controller first. The root
 * is then written to the library source, and after that to the attachment row.
 */
#include "morvane/desktop/agents/remote_folder_mapping.h"

#include <utility>

#include "morvane/base/text/utf8.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/attach_agent_folder.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/source_edits.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

constexpr std::string_view kSelectAttachment =
    "SELECT source_id FROM agent_attachments WHERE library_dir=?1 AND agent_id=?2 AND folder_id=?3";
constexpr std::string_view kUpdateAttachment =
    "UPDATE agent_attachments SET access_root=?1 WHERE library_dir=?2 AND agent_id=?3 AND folder_id=?4";

// The first column of the statement's first row, or none without a row.
template <class T>
std::expected<std::optional<T>, std::string> first_value(catalog::Statement& stmt) {
  // Steps only once, so any later rows are ignored; having no row is not an error here, which lets
  // each caller pick its own error.
  auto row = stmt.step();
  if (!row) return std::unexpected(database_text(row.error()));
  if (!*row) return std::optional<T>();
  auto value = stmt.get<T>(0);
  if (!value) return std::unexpected(database_text(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::expected<std::vector<RemoteAgent>, std::string> set_remote_folder_mapping(
    AppState& state, std::string_view agent_id, std::string_view folder_id,
    const std::optional<std::string>& access_root) {
  auto controller = open_controller_db(state.data_dir);
  if (!controller) return std::unexpected(std::move(controller.error()));

  std::optional<std::string> root;
  if (access_root) {
    // For example, "  /data  " becomes "/data", while "   " trims to empty and leaves root unset,
    // so the managed path is used.
    const std::string_view trimmed = base::trim_unicode_whitespace(*access_root);
    if (!trimmed.empty()) root = std::string(trimmed);
  }
  if (!root) {
    auto own = managed_folder_path(*controller, agent_id, folder_id);
    if (!own) return std::unexpected(std::move(own.error()));
    root = std::move(*own);
  }

  const std::string library_dir = path_text(read_library_paths(state).folder);
  std::int64_t source_id = 0;
  {
    auto stmt = controller->prepare(kSelectAttachment);
    if (!stmt) return std::unexpected(database_text(stmt.error()));
    stmt->bind(1, library_dir).bind(2, agent_id).bind(3, folder_id);
    auto found = first_value<std::int64_t>(*stmt);
    if (!found) return std::unexpected(std::move(found.error()));
    // No attachment for this library, agent and folder is reported before anything has been
    // written.
    if (!*found) return std::unexpected(std::string(kFolderNotAttached));
    source_id = **found;
  }

  {
    // The library database is scoped so that it closes before the controller update below runs.
    auto library = open_library_db(state);
    if (!library) return std::unexpected(std::move(library.error()));
    if (auto updated = update_source_access_root(library->db, source_id, root); !updated) {
      return std::unexpected(updated.error().to_string());
    }
  }
  if (auto updated = catalog::run_cached(*controller, kUpdateAttachment, root, library_dir, agent_id, folder_id);
      !updated) {
    return std::unexpected(database_text(updated.error()));
  }
  // The list is read on the same controller connection, after both updates.
  return list_agents(*controller, library_dir);
}

}  // namespace morvane::desktop
