/*
 * Lists the library's sources from the local database, with counters overlaid from the agent
 * catalog. list_sources first asks the agent ("list_sources") and decodes each record with
 * catalog::decode_source. It then reads the library database and copies the agent's figures onto
 * library records with the same id before serializing. A failure in either fetch ends the call
 * with its error text.
 */
#include "morvane/desktop/agent_catalog/source_list.h"

#include <unordered_map>

#include "morvane/base/json/record_reader.h"
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

std::expected<std::vector<catalog::Source>, std::string> decode_agent_sources(const nlohmann::json& answer) {
  return base::read_json_records<catalog::Source>(answer, catalog::decode_source);
}

void merge_agent_figures(std::vector<catalog::Source>& library, const std::vector<catalog::Source>& agent) {
  // With no agent records, the library stays exactly as the database gave it.
  if (agent.empty()) return;
  std::unordered_map<std::int64_t, const catalog::Source*> by_id;
  by_id.reserve(agent.size());
  // If the agent sends duplicate ids, the later record wins. The pointers stay valid because agent
  // is not modified during the merge.
  for (const catalog::Source& record : agent) by_id[record.id] = &record;
  for (catalog::Source& source : library) {
    const auto found = by_id.find(source.id);
    // Library sources the agent does not report keep their database figures. Sources only the
    // agent reports are dropped, since only library entries are visited.
    if (found == by_id.end()) continue;
    const catalog::Source& figures = *found->second;
    // Only the scan time and these counters come from the agent; every other field stays as the
    // database record has it.
    source.last_scanned_at = figures.last_scanned_at;
    source.photo_count = figures.photo_count;
    source.video_count = figures.video_count;
    source.missing_count = figures.missing_count;
    source.total_bytes = figures.total_bytes;
    source.meta_error_count = figures.meta_error_count;
    source.cloud_only_count = figures.cloud_only_count;
    source.indexed_count = figures.indexed_count;
  }
}

std::expected<nlohmann::ordered_json, std::string> list_sources(AppState& state) {
  // The agent is asked first; if that fails, the database is never opened.
  auto agent = call_agent_catalog(state, "list_sources", nlohmann::json::object(), decode_agent_sources);
  if (!agent) return std::unexpected(std::move(agent.error()));
  std::vector<catalog::Source> library;
  {
    auto connection = open_library_db(state);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto listed = catalog::list_catalog_sources(connection->db, std::nullopt, true);
    if (!listed) return std::unexpected(listed.error().to_string());
    library = std::move(*listed);
  }
  merge_agent_figures(library, *agent);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const catalog::Source& source : library) out.push_back(catalog::serialize_source(source));
  return out;
}

}  // namespace morvane::desktop
