// Folder views: the folders this agent can answer for, the scope's folders
// as Source records, and their processing pipelines.
#include <fmt/format.h>

#include <set>

#include "morvane/agent/folders/source_pipeline.h"
#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/local_scope.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::agent {

namespace {

// Opens agent.sqlite read-only on every call and collects the folder ids of its folders table.
LocalResult<std::set<std::string>> published_folder_ids(const LocalCall& call) {
  auto db = catalog::open_database_read_only(call.service.store.agent_path);
  if (!db) return std::unexpected(LocalError::from_catalog(db.error()));
  auto stmt = db->prepare("SELECT folder_id FROM folders");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  std::set<std::string> ids;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { ids.insert(row.column_text(0)); });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return ids;
}

// Turns an empty library field into an absent value rather than an empty string.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Other owners' folders are listed only if their owner row exists. Because `s.owner_id <> 0` is 0
// for own folders, those sort first.
LocalResult<LocalJson> op_folders(LocalCall& call) {
  auto published = published_folder_ids(call);
  if (!published) return std::unexpected(published.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  // Own folders first, then the copies by owner; each by folder id, so the
  // answer is the same from one request to the next.
  auto stmt = reader->db().prepare(
      "SELECT s.id, s.owner_id, o.agent_uuid, s.folder_uuid, s.label, mc.warning "
      "FROM sources s LEFT JOIN owners o ON o.id = s.owner_id "
      "LEFT JOIN mesh_cursors mc ON mc.owner_id = s.owner_id AND mc.folder_uuid = s.folder_uuid "
      "WHERE s.folder_uuid IS NOT NULL AND (s.owner_id = 0 OR o.id IS NOT NULL) "
      "ORDER BY s.owner_id <> 0, o.agent_uuid, s.folder_uuid, s.id");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  LocalJson out = LocalJson::array();
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    const bool own = row.column_int64(1) == 0;
    auto folder_id = row.get<std::string>(3);
    auto label = row.get<std::string>(4);
    auto warning = row.get<std::optional<std::string>>(5);
    if (!folder_id) return std::unexpected(folder_id.error());
    if (!label) return std::unexpected(label.error());
    if (!warning) return std::unexpected(warning.error());
    // An own folder whose id is not in agent.sqlite's folders table is left out.
    if (own && !published->contains(*folder_id)) return {};
    LocalJson entry = LocalJson::object();
    // Own entries report this agent's id, and others report their owner's agent_uuid.
    entry["ownerId"] = own ? call.service.agent_id : row.column_text(2);
    entry["folderId"] = *folder_id;
    entry["sourceId"] = row.column_int64(0);
    entry["label"] = *label;
    entry["own"] = own;
    entry["warning"] = *warning ? LocalJson(**warning) : LocalJson();
    out.push_back(std::move(entry));
    return {};
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return out;
}

LocalResult<LocalJson> op_list_sources(LocalCall& call) {
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  LocalJson out = LocalJson::array();
  // Library fields override the stored source. The role applies only if it parses, and label and
  // access root only if non-empty. Category, logical name and user label become absent when empty,
  // and agent_uuid is always replaced.
  for (const ScopeFolder& folder : scope->folders) {
    auto source = catalog::get_source(reader->db(), folder.source_id);
    if (!source) return std::unexpected(LocalError::from_catalog(source.error()));
    const auto& library = folder.library;
    if (auto role = catalog::parse_folder_role(library.role()); role) source->role = *role;
    if (!library.label().empty()) source->label = library.label();
    source->category = non_empty(library.category());
    source->logical_name = non_empty(library.logical_name());
    source->user_label = non_empty(library.user_label());
    if (!library.access_root().empty()) source->access_root = library.access_root();
    source->agent_uuid = library.agent_uuid();
    source->remote_folder_uuid = folder.folder_uuid;
    nlohmann::json written;
    to_json(written, *source);
    out.push_back(LocalJson(written));
  }
  return out;
}

namespace {

// Returns nullopt when the query finds no row, and the first row's column 0 as text otherwise.
LocalResult<std::optional<std::string>> stored_pipeline(catalog::Database& db, std::string_view sql,
                                                        const std::function<void(catalog::Statement&)>& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  bind(*stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = stmt->get<std::string>(0);
  if (!text) return std::unexpected(LocalError::from_catalog(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

LocalResult<LocalJson> op_pipelines(LocalCall& call) {
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  // Opened lazily, at most once per call, and only when an own folder has no summary.
  std::optional<catalog::Database> agent_db;
  LocalJson out = LocalJson::array();
  for (const ScopeFolder& folder : scope->folders) {
    // The folder summary is every owner's; this agent's own folders also
    // keep theirs in agent.sqlite.
    auto text = stored_pipeline(reader->db(),
                                "SELECT pipeline_json FROM folder_summaries WHERE owner_id = ?1 AND folder_uuid = ?2",
                                [&](catalog::Statement& s) { s.bind(1, folder.owner_id).bind(2, folder.folder_uuid); });
    if (!text) return std::unexpected(text.error());
    if (!*text && folder.owner_id == 0) {
      if (!agent_db) {
        auto opened = catalog::open_database_read_only(call.service.store.agent_path);
        if (!opened) return std::unexpected(LocalError::from_catalog(opened.error()));
        agent_db.emplace(std::move(*opened));
      }
      text = stored_pipeline(*agent_db, "SELECT pipeline_json FROM folder_catalog_state WHERE folder_id = ?1",
                             [&](catalog::Statement& s) { s.bind(1, folder.folder_uuid); });
      if (!text) return std::unexpected(text.error());
    }
    // No stored text gives "{}", which lacks "files" and so reads as a default pipeline.
    SourcePipeline pipeline = read_stored_pipeline(text->value_or("{}"));
    // Filled in so that even a default pipeline names its two fixed stages.
    if (pipeline.metadata.name.empty()) pipeline.metadata.name = "metadata";
    if (pipeline.thumbnails.name.empty()) pipeline.thumbnails.name = "thumbnails";
    LocalJson entry = LocalJson::object();
    entry["sourceId"] = folder.source_id;
    // Built from write_pipeline_json's text, so every entry's pipeline has the writer's layout.
    entry["pipeline"] = LocalJson::parse(write_pipeline_json(pipeline));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace morvane::agent
