/*
 * Gives a managed agent's attached folders an access root when they have none, using the folder's
 * own path as that root. All pending rows are first read from the controller database into a
 * vector. For each row, the library database is opened through the gate and the source's access
 * root is updated there, and then the same path is stored on the controller's attachment row. The
 * first failure ends the loop, so earlier rows stay mapped and later ones stay unmapped.
 */
#include "morvane/desktop/agents/local_agent_folders.h"

#include <cstdint>
#include <vector>

#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/source_edits.h"

namespace morvane::desktop {
namespace {

// Picks only attachments whose access_root is still NULL and whose agent has managed = 1, taking
// the path from the matching agent_folders row; ordering by folder_id makes the pass run in a
// fixed order.
constexpr std::string_view kSelectUnmapped =
    "SELECT a.folder_id, a.source_id, f.path FROM agent_attachments a "
    "JOIN agent_folders f ON f.agent_id = a.agent_id AND f.folder_id = a.folder_id "
    "JOIN agents g ON g.agent_id = a.agent_id "
    "WHERE a.access_root IS NULL AND a.library_dir = ?1 AND a.agent_id = ?2 AND g.managed = 1 "
    "ORDER BY a.folder_id";

constexpr std::string_view kSetAccessRoot =
    "UPDATE agent_attachments SET access_root = ?4 WHERE library_dir = ?1 AND agent_id = ?2 AND folder_id = ?3";

struct Unmapped {
  std::string folder_id;
  std::int64_t source_id = 0;
  std::string path;
};

}  // namespace

std::expected<void, std::string> map_local_agent_folders(const std::filesystem::path& data_folder,
                                                         LibraryGate& gate, const LibraryPaths& library,
                                                         std::string_view agent_id) {
  auto controller = open_controller_db(data_folder);
  if (!controller) return std::unexpected(std::move(controller.error()));
  const std::string library_dir = path_text(library.folder);

  // Every row is read before the first is handled: the updates below must
  // not run under an open read of the same table.
  std::vector<Unmapped> rows;
  {
    auto stmt = controller->prepare(kSelectUnmapped);
    if (!stmt) return std::unexpected(database_text(stmt.error()));
    stmt->bind(1, library_dir).bind(2, agent_id);
    std::optional<std::string> failure;
    // The callback cannot stop the read, so a row with a bad column is skipped and only the first
    // column error is kept; that error is returned after the read even if other rows were
    // collected.
    auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
      auto folder_id = row.get<std::string>(0);
      auto source_id = row.get<std::int64_t>(1);
      auto path = row.get<std::string>(2);
      if (!folder_id || !source_id || !path) {
        if (!failure) {
          failure = database_text(!folder_id ? folder_id.error() : !source_id ? source_id.error() : path.error());
        }
        return;
      }
      rows.push_back({std::move(*folder_id), *source_id, std::move(*path)});
    });
    if (!read) return std::unexpected(database_text(read.error()));
    if (failure) return std::unexpected(std::move(*failure));
  }

  for (const auto& row : rows) {
    {
      // The library database is opened in its own scope for each row, so it is closed again before
      // the controller row is written.
      auto opened = open_library_db(gate, library);
      if (!opened) return std::unexpected(std::move(opened.error()));
      auto updated = update_source_access_root(opened->db, row.source_id, row.path);
      if (!updated) return std::unexpected(updated.error().to_string());
    }
    // This runs after the library update. If it fails, the library already holds the root but the
    // attachment still has a NULL access_root, so the same row is selected again on the next call.
    auto stored = catalog::run_cached(*controller, kSetAccessRoot, library_dir, agent_id, row.folder_id, row.path);
    if (!stored) return std::unexpected(database_text(stored.error()));
  }
  return {};
}

}  // namespace morvane::desktop
