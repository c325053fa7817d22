#include "morvane/desktop/agent_catalog/folder_reconciliation.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "morvane/catalog/database/database.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_folder.h"

namespace morvane::desktop {
namespace {

using catalog::Source;

// The id the n-th renumbering passes through on its way.
constexpr std::int64_t kFirstTemporaryId = -4611686018427387904;  // -2^62

// Every column of the library that holds a source id, and the statement
// that moves it. Foreign keys name most of them; the location history and
// the capture-date index keep the id without one. Nothing here is built
// from input.
constexpr std::array<std::string_view, 10> kMoveStatements = {
    "UPDATE sources SET id = ?2 WHERE id = ?1",
    "UPDATE files SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE file_calendar SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE location_event SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE location_event SET old_source_id = ?2 WHERE old_source_id = ?1",
    "UPDATE fs_watch_state SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE fs_dirty_scope SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE fs_dir_identity SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE scan_observation SET source_id = ?2 WHERE source_id = ?1",
    "UPDATE scan_incomplete_dir SET source_id = ?2 WHERE source_id = ?1",
};

constexpr std::string_view kMoveAttachments =
    "UPDATE console.agent_attachments SET source_id = ?2 WHERE source_id = ?1 AND library_dir = ?3";

// Each attachment of this library points at the source of its agent and
// folder (a remote one first when several claim the pair).
constexpr std::string_view kDeriveAttachments =
    "UPDATE console.agent_attachments AS a SET source_id = m.id "
    "FROM (SELECT agent_uuid, remote_folder_uuid, id, ROW_NUMBER() OVER (PARTITION BY agent_uuid, "
    "remote_folder_uuid ORDER BY kind = 'remote' DESC, id) AS pick FROM main.sources "
    "WHERE agent_uuid IS NOT NULL AND remote_folder_uuid IS NOT NULL) AS m "
    "WHERE a.library_dir = ?1 AND m.pick = 1 AND m.agent_uuid = a.agent_id "
    "AND m.remote_folder_uuid = a.folder_id AND a.source_id IS NOT m.id";

struct Renumbering {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

bool is_linked(const Source& source) { return source.agent_uuid && source.remote_folder_uuid; }

// The renumberings, in the order they run: first every unlinked source that
// holds an id some linked source must take, then the linked sources in
// source list order.
std::vector<Renumbering> plan_renumbering(const std::vector<Source>& sources, const AgentFolderIds& ids) {
  std::int64_t counter = 0;
  for (const auto& source : sources) counter = std::min(counter, source.id);

  std::vector<Renumbering> linked;
  std::unordered_set<std::int64_t> targets;
  for (const auto& source : sources) {
    if (!is_linked(source)) continue;
    std::int64_t target = source.id;
    if (auto found = ids.find({*source.agent_uuid, *source.remote_folder_uuid}); found != ids.end()) {
      target = found->second;
    } else if (source.id >= 0) {
      target = --counter;
    }
    if (target != source.id) linked.push_back({source.id, target});
    targets.insert(target);
  }

  // A fresh id lies below every id in use now and every id handed out.
  std::int64_t fresh = counter;
  for (const auto& step : linked) fresh = std::min(fresh, step.to);
  std::vector<Renumbering> plan;
  for (const auto& source : sources) {
    if (!is_linked(source) && targets.contains(source.id)) plan.push_back({source.id, --fresh});
  }
  plan.insert(plan.end(), linked.begin(), linked.end());
  return plan;
}

std::string failure_text(const catalog::CatalogError& error) { return error.to_string(); }

// Moves one source id, with every row of either database that refers to it.
catalog::CatalogResult<void> move_source_id(catalog::Database& db, std::int64_t from, std::int64_t to,
                                            const std::string& library_dir) {
  for (const auto sql : kMoveStatements) {
    if (auto moved = catalog::run_cached(db, sql, from, to); !moved) return moved;
  }
  return catalog::run_cached(db, kMoveAttachments, from, to, library_dir);
}

catalog::CatalogResult<std::vector<Source>> linked_sources(catalog::Database& db) {
  auto sources = catalog::list_catalog_sources(db, std::nullopt, false);
  if (!sources) return std::unexpected(sources.error());
  std::erase_if(*sources, [](const Source& source) { return !is_linked(source); });
  return sources;
}

catalog::CatalogResult<std::vector<Source>> renumber_in_transaction(catalog::Database& db, const AgentFolderIds& ids,
                                                                     const std::string& library_dir) {
  auto transaction = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  // Rows that refer to a source follow it one statement later; the keys
  // are checked once everything has moved.
  if (auto deferred = db.execute("PRAGMA defer_foreign_keys = ON"); !deferred) {
    return std::unexpected(deferred.error());
  }

  auto sources = catalog::list_catalog_sources(db, std::nullopt, false);
  if (!sources) return std::unexpected(sources.error());
  const auto plan = plan_renumbering(*sources, ids);
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const std::int64_t temporary = kFirstTemporaryId + static_cast<std::int64_t>(n);
    if (auto moved = move_source_id(db, plan[n].from, temporary, library_dir); !moved) {
      return std::unexpected(moved.error());
    }
  }
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const std::int64_t temporary = kFirstTemporaryId + static_cast<std::int64_t>(n);
    if (auto moved = move_source_id(db, temporary, plan[n].to, library_dir); !moved) {
      return std::unexpected(moved.error());
    }
  }
  if (auto derived = catalog::run_cached(db, kDeriveAttachments, library_dir); !derived) {
    return std::unexpected(derived.error());
  }

  auto linked = linked_sources(db);
  if (!linked) return std::unexpected(linked.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return linked;
}

}  // namespace

std::size_t AgentFolderKeyHash::operator()(const AgentFolderKey& key) const noexcept {
  const std::size_t owner = std::hash<std::string>{}(key.owner_id);
  const std::size_t folder = std::hash<std::string>{}(key.folder_id);
  return owner ^ (folder + 0x9e3779b97f4a7c15ULL + (owner << 6) + (owner >> 2));
}

AgentFolderIds index_agent_folders(const nlohmann::json& answer) {
  AgentFolderIds ids;
  if (!answer.is_array()) return ids;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    const auto owner = entry.find("ownerId");
    const auto folder = entry.find("folderId");
    const auto source = entry.find("sourceId");
    if (owner == entry.end() || !owner->is_string()) continue;
    if (folder == entry.end() || !folder->is_string()) continue;
    if (source == entry.end()) continue;
    std::int64_t id = 0;
    if (source->is_number_unsigned()) {
      const auto value = source->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      id = static_cast<std::int64_t>(value);
    } else if (source->is_number_integer()) {
      id = source->get<std::int64_t>();
    } else {
      continue;
    }
    ids.insert_or_assign(AgentFolderKey{owner->get<std::string>(), folder->get<std::string>()}, id);
  }
  return ids;
}

std::expected<std::vector<Source>, std::string> apply_agent_folder_answer(AppState& state,
                                                                          const nlohmann::json& answer) {
  const AgentFolderIds ids = index_agent_folders(answer);

  // Opened once by its own opener so its migrations are in place before
  // the library's connection attaches the file.
  {
    auto controller = open_controller_db(state.data_dir);
    if (!controller) return std::unexpected(std::move(controller.error()));
  }
  // One reading of the paths, so the attachments renumbered are those of
  // the library whose sources are.
  const LibraryPaths paths = read_library_paths(state);
  auto library = open_library_db(state.gate(), paths);
  if (!library) return std::unexpected(std::move(library.error()));
  catalog::Database& db = library->db;
  {
    auto attach = db.prepare("ATTACH DATABASE ?1 AS console");
    if (!attach) return std::unexpected(failure_text(attach.error()));
    attach->bind(1, (state.data_dir / kConsoleDatabaseName).string());
    if (auto attached = attach->run(); !attached) return std::unexpected(failure_text(attached.error()));
  }

  auto linked = renumber_in_transaction(db, ids, path_text(paths.folder));
  if (!linked) return std::unexpected(failure_text(linked.error()));
  return std::move(*linked);
}

LocalFolder local_folder_of(const Source& source) {
  return LocalFolder{
      .agent_uuid = source.agent_uuid.value_or(""),
      .remote_folder_uuid = source.remote_folder_uuid.value_or(""),
      .label = source.label,
      .role = std::string(catalog::folder_role_word(source.role)),
      .category = source.category.value_or(""),
      .logical_name = source.logical_name.value_or(""),
      .user_label = source.user_label.value_or(""),
      .access_root = source.access_root.value_or(""),
  };
}

std::expected<std::vector<LocalFolder>, std::string> reconcile_agent_folders(AppState& state) {
  auto answer = local_call("folders", {}, nlohmann::json::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto linked = apply_agent_folder_answer(state, *answer);
  if (!linked) return std::unexpected(std::move(linked.error()));
  std::vector<LocalFolder> folders;
  folders.reserve(linked->size());
  for (const auto& source : *linked) folders.push_back(local_folder_of(source));
  return folders;
}

}  // namespace morvane::desktop
