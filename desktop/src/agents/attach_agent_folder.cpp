/*
 * Attaches a folder that an agent publishes to the current library. The folder's path, label and
 * volume come from the controller's agent_folders row. The library then gets a remote source,
 * created or updated, with its volume and role, and the controller records an agent_attachments
 * row linking library, agent, folder and source. For non-managed agents a local copy is requested,
 * and a refusal is logged as an agent event rather than failing the attach. Last, agent folders
 * are reconciled and the source is read back from the library's source list.
 */
#include "morvane/desktop/agents/attach_agent_folder.h"

#include <chrono>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_events.h"
#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/source_edits.h"

namespace morvane::desktop {
namespace {

constexpr std::string_view kRefusedCopyPrefix = "the agent on this computer will not copy the folder: ";
constexpr std::string_view kFolderWentMissing = "the attached folder went missing";

// What the registry knows of a published folder.
struct PublishedFolder {
  std::string path;
  std::string label;
  std::optional<std::string> volume_uuid;
  std::optional<std::string> volume_label;
  std::optional<std::string> volume_kind;
};

// No published row for the pair yields kNoRowsText. All five columns are read before any is
// checked, and the first failing column in select order is the one reported.
std::expected<PublishedFolder, std::string> read_published_folder(catalog::Database& controller,
                                                                  std::string_view agent_id,
                                                                  std::string_view folder_id) {
  auto stmt = controller.prepare(
      "SELECT path, label, volume_uuid, volume_label, volume_kind FROM agent_folders "
      "WHERE agent_id = ?1 AND folder_id = ?2");
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id).bind(2, folder_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  if (!*row) return std::unexpected(std::string(kNoRowsText));
  PublishedFolder folder;
  auto path = stmt->get<std::string>(0);
  auto label = stmt->get<std::string>(1);
  auto volume_uuid = stmt->get<std::optional<std::string>>(2);
  auto volume_label = stmt->get<std::optional<std::string>>(3);
  auto volume_kind = stmt->get<std::optional<std::string>>(4);
  if (!path) return std::unexpected(database_text(path.error()));
  if (!label) return std::unexpected(database_text(label.error()));
  if (!volume_uuid) return std::unexpected(database_text(volume_uuid.error()));
  if (!volume_label) return std::unexpected(database_text(volume_label.error()));
  if (!volume_kind) return std::unexpected(database_text(volume_kind.error()));
  return PublishedFolder{std::move(*path), std::move(*label), std::move(*volume_uuid), std::move(*volume_label),
                         std::move(*volume_kind)};
}

// The library's remote source of the folder, created when there is none,
// with the folder's path, label and the access root; answers its id.
catalog::CatalogResult<std::int64_t> upsert_remote_source(catalog::Database& library, std::string_view agent_id,
                                                          std::string_view folder_id, const PublishedFolder& folder,
                                                          const std::optional<std::string>& access_root) {
  // Matches by agent and folder id among remote sources only, so attaching the same folder again
  // reuses its source.
  auto found = library.prepare("SELECT id FROM sources WHERE kind = 'remote' AND agent_uuid = ?1 AND "
                               "remote_folder_uuid = ?2");
  if (!found) return std::unexpected(found.error());
  found->bind(1, agent_id).bind(2, folder_id);
  auto row = found->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    // An existing source keeps its path and added_at; only the remote path, access root and label
    // follow the agent's latest report.
    const std::int64_t id = found->column_int64(0);
    auto updated = catalog::run_cached(library, "UPDATE sources SET remote_path = ?1, access_root = ?2, label = ?3 "
                                                "WHERE id = ?4",
                                       folder.path, access_root, folder.label, id);
    if (!updated) return std::unexpected(updated.error());
    return id;
  }
  const std::string path = "agent://" + std::string(agent_id) + "/" + std::string(folder_id);
  auto inserted = catalog::run_cached(
      library,
      "INSERT INTO sources (path, label, added_at, kind, agent_uuid, remote_folder_uuid, remote_path, access_root) "
      "VALUES (?1, ?2, ?3, 'remote', ?4, ?5, ?6, ?7)",
      path, folder.label, catalog::unix_time_secs(), agent_id, folder_id, folder.path, access_root);
  if (!inserted) return std::unexpected(inserted.error());
  return library.last_insert_rowid();
}

// Writes the source, its volume and its role; answers the source's id.
std::expected<std::int64_t, std::string> write_library_source(AppState& state, const LibraryPaths& paths,
                                                              std::string_view agent_id, std::string_view folder_id,
                                                              const PublishedFolder& folder,
                                                              const std::optional<std::string>& access_root,
                                                              std::string_view role) {
  // Opened through state.gate() with the paths the caller read once, so this write goes to the
  // same library as the attachment row.
  auto library = open_library_db(state.gate(), paths);
  if (!library) return std::unexpected(std::move(library.error()));
  catalog::Database& db = library->db;

  // The source keeps the root trimmed, and a blank one as none.
  std::optional<std::string> source_root;
  if (access_root) {
    // For example, "  /Volumes/Photos " is stored as "/Volumes/Photos", and "   " as no root at
    // all.
    const std::string_view trimmed = base::trim_unicode_whitespace(*access_root);
    if (!trimmed.empty()) source_root = std::string(trimmed);
  }
  auto id = upsert_remote_source(db, agent_id, folder_id, folder, source_root);
  if (!id) return std::unexpected(id.error().to_string());
  // Reads the source back and discards the value; a source that cannot be read fails the attach
  // before its volume and role are written.
  if (auto source = catalog::get_source(db, *id); !source) return std::unexpected(source.error().to_string());
  // A volume is registered only when the agent reported a volume UUID; a missing kind is stored as
  // "unknown".
  if (folder.volume_uuid) {
    auto registered = register_volume(db, *folder.volume_uuid, folder.volume_kind.value_or("unknown"),
                                      folder.volume_label, agent_id, *id);
    if (!registered) return std::unexpected(registered.error().to_string());
  }
  if (auto updated = update_source_role(db, *id, role); !updated) return std::unexpected(updated.error().to_string());
  return *id;
}

}  // namespace

// A LocalCopyRequest that asks for nothing and always succeeds, for callers that want no copy
// made.
std::expected<void, std::string> no_local_copy(AppState&, std::string_view, std::string_view) { return {}; }

// Answers the folder's own path only when its agent is marked managed. An unmanaged agent or an
// unknown folder gives an empty optional, not an error.
std::expected<std::optional<std::string>, std::string> managed_folder_path(catalog::Database& controller,
                                                                           std::string_view agent_id,
                                                                           std::string_view folder_id) {
  auto stmt = controller.prepare(
      "SELECT f.path FROM agent_folders f JOIN agents a ON a.agent_id = f.agent_id "
      "WHERE a.managed = 1 AND f.agent_id = ?1 AND f.folder_id = ?2");
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id).bind(2, folder_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  if (!*row) return std::optional<std::string>();
  auto path = stmt->get<std::string>(0);
  if (!path) return std::unexpected(database_text(path.error()));
  return std::optional<std::string>(std::move(*path));
}

std::expected<catalog::Source, std::string> attach_agent_folder(AppState& state, std::string_view agent_id,
                                                                std::string_view folder_id,
                                                                const std::optional<std::string>& access_root,
                                                                std::string_view role,
                                                                const LocalCopyRequest& request_local_copy) {
  auto controller = open_controller_db(state.data_dir);
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto folder = read_published_folder(*controller, agent_id, folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A role the library cannot store refuses the request before anything
  // is written, so no half-attached source is left behind.
  if (auto parsed = catalog::parse_folder_role(role); !parsed) return std::unexpected(parsed.error().to_string());

  // Without an explicit root, a managed agent's folder uses its own path as the root; for any
  // other agent the root stays absent.
  std::optional<std::string> root = access_root;
  if (!root) {
    auto own_path = managed_folder_path(*controller, agent_id, folder_id);
    if (!own_path) return std::unexpected(std::move(own_path.error()));
    root = std::move(*own_path);
  }

  // One reading of the paths: the source and its attachment belong to the
  // same library.
  const LibraryPaths paths = read_library_paths(state);
  auto source_id = write_library_source(state, paths, agent_id, folder_id, *folder, root, role);
  if (!source_id) return std::unexpected(std::move(source_id.error()));

  // Keyed by library, agent and folder, so attaching again updates the source id and root. The
  // root is stored here untrimmed, while the source holds the trimmed form.
  auto attached = catalog::run_cached(
      *controller,
      "INSERT INTO agent_attachments (library_dir, agent_id, folder_id, source_id, access_root) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(library_dir, agent_id, folder_id) DO UPDATE SET "
      "source_id = excluded.source_id, access_root = excluded.access_root",
      path_text(paths.folder), agent_id, folder_id, *source_id, root);
  if (!attached) return std::unexpected(database_text(attached.error()));
  // Closed before the copy request and the reconciliation, which work through their own
  // connections.
  controller->close();

  if (!is_managed_agent(state, agent_id)) {
    // A refused copy becomes a failure event for the agent with kRefusedCopyPrefix, and the attach
    // goes on.
    if (auto copied = request_local_copy(state, agent_id, folder_id); !copied) {
      record_agent_event(state.data_dir, agent_id, kEventLocalCopy, std::chrono::steady_clock::now(), 0,
                         AgentEventOutcome::failure(std::string(kRefusedCopyPrefix) + copied.error()));
    }
  }

  // Runs after the attachment row is written, so reconciliation sees the new folder.
  if (auto reconciled = reconcile_agent_folders(state); !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }

  auto library = open_library_db(state.gate(), paths);
  if (!library) return std::unexpected(std::move(library.error()));
  auto sources = catalog::list_catalog_sources(library->db, std::nullopt, true);
  if (!sources) return std::unexpected(sources.error().to_string());
  for (auto& source : *sources) {
    // Answers the first source that matches the agent and folder. If none is listed after
    // reconciliation, the attach fails with kFolderWentMissing.
    if (source.agent_uuid == agent_id && source.remote_folder_uuid == folder_id) return std::move(source);
  }
  return std::unexpected(std::string(kFolderWentMissing));
}

}  // namespace morvane::desktop
