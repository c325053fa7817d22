/*
 * Lists the folders this catalogue holds: first the agent's own folders, tagged with its id and
 * the current sync version, then copies of other owners' folders tracked by mesh cursors. Each
 * part is ordered by path, so the combined list is two sorted runs, not one.
 */
#include "morvane/agent/control/list_held_folders.h"

#include "morvane/agent/control/clock_header.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/sync/table_rows.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Appends one entry per row of (owner, folder, label, path, version).
AgentResult<void> read_held(catalog::Database& db, std::string_view sql, std::vector<pb::HeldFolder>& out,
                            const std::string* own_id, std::int64_t own_version) {
  // With own_id set, owner and version come from the arguments; the own-folder query selects an
  // empty owner and no fifth column, so column 4 is read only when own_id is null.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
    pb::HeldFolder& folder = out.emplace_back();
    folder.set_owner_id(own_id ? *own_id : row.column_text(0));
    folder.set_folder_id(row.column_text(1));
    folder.set_label(row.column_text(2));
    folder.set_path(row.column_text(3));
    folder.set_version(own_id ? own_version : row.column_int64(4));
  });
  if (!read) return fail(read.error());
  return {};
}

}  // namespace

AgentResult<HeldFolderList> held_folders(const AgentStore& store) {
  auto config = load_agent_config(store);
  if (!config) return fail(std::move(config.error()));
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return fail(std::move(db.error()));
  auto version = current_sync_version(*db);
  if (!version) return fail(std::move(version.error()));

  HeldFolderList list;
  // read_held gets a pointer to list.agent_id, which stays valid while list.folders grows.
  list.agent_id = config->id;
  // Own folders are sources with owner_id 0; rows without a folder_uuid are left out.
  if (auto own = read_held(*db,
                           "SELECT '', folder_uuid, COALESCE(label, ''), path FROM sources "
                           "WHERE owner_id = 0 AND folder_uuid IS NOT NULL ORDER BY path",
                           list.folders, &list.agent_id, *version);
      !own) {
    return fail(std::move(own.error()));
  }
  // Copies need a matching source row for the same owner and folder; cursors still at version 0
  // are skipped.
  if (auto copies = read_held(*db,
                              "SELECT o.agent_uuid, c.folder_uuid, COALESCE(s.label, ''), s.path, c.version "
                              "FROM mesh_cursors c JOIN owners o ON o.id = c.owner_id "
                              "JOIN sources s ON s.owner_id = c.owner_id AND s.folder_uuid = c.folder_uuid "
                              "WHERE c.version > 0 ORDER BY s.path",
                              list.folders, nullptr, 0);
      !copies) {
    return fail(std::move(copies.error()));
  }
  return list;
}

protocol::BodyResult<pb::HeldFolders> list_held_folders(const ControlService& service, const GateCall& call,
                                                        const pb::HeldFoldersRequest& request) {
  return with_clock_header(run_gated(service, call, request,
                                     [&](const ConsoleTraffic&) -> std::expected<pb::HeldFolders, grpc::Status> {
                                       auto list = held_folders(service.store);
                                       // Any failure in the config, catalogue or queries becomes
                                       // an internal status.
                                       if (!list) return std::unexpected(internal_status(list.error()));
                                       pb::HeldFolders answer;
                                       answer.set_agent_id(std::move(list->agent_id));
                                       for (auto& folder : list->folders) *answer.add_folders() = std::move(folder);
                                       return answer;
                                     }),
                           service.store);
}

}  // namespace morvane::agent
