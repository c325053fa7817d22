/*
 * Resolves file locators against the folders this agent publishes, and sorts integrity-check
 * outcomes into verified file ids and finding rows. map_agent_folders builds the folder-id map
 * that resolve_file_locator looks each locator up in. The file itself is then found in the
 * catalogue by that folder's source id and the locator's uuid.
 */
#include "morvane/agent/file_lookup/file_lookup.h"

#include "morvane/base/text/hex.h"

namespace morvane::agent {

AgentResult<AgentFolderMap> map_agent_folders(const AgentStore& store) {
  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(folders.error());
  AgentFolderMap map;
  // The id is copied before the move because the order in which insert_or_assign's arguments are
  // evaluated is unspecified. If an id repeats, the last folder listed wins.
  for (auto& folder : *folders) {
    std::string id = folder.folder_id;
    map.insert_or_assign(std::move(id), std::move(folder));
  }
  return map;
}

std::variant<LocatedFile, LocatorRefusal> resolve_file_locator(catalog::Database& catalog,
                                                               const AgentFolderMap& folders,
                                                               const morvane::agent::v1::FileLocator& locator) {
  // There are three ways to refuse: the folder is not in the map, the catalogue lookup fails (its
  // error text is passed on), or it finds no record.
  auto folder = folders.find(locator.folder_id());
  if (folder == folders.end()) return LocatorRefusal{std::string(kFolderNotPublished)};
  auto file = catalog::get_file_record(catalog, folder->second.catalog_source_id, locator.file_uuid());
  if (!file) return LocatorRefusal{file.error().to_string()};
  if (!*file) return LocatorRefusal{std::string(kFileNotCatalogued)};
  return LocatedFile{folder->second, std::move(**file)};
}

void make_integrity_finding(std::string_view folder_id, const catalog::FileRecord& file,
                            const catalog::FileCheckOutcome& outcome, std::int64_t found_at,
                            std::vector<std::int64_t>& verified, std::vector<IntegrityFindingRow>& findings) {
  // A verified file only adds its id to verified. States that are not findings add nothing to
  // either list.
  if (outcome.state == base::IntegrityState::Verified) {
    verified.push_back(file.id);
    return;
  }
  if (!base::integrity_state_is_finding(outcome.state)) return;
  IntegrityFindingRow row{.folder_id = std::string(folder_id),
                          .file_id = file.id,
                          .file_uuid = file.uuid,
                          .rel_path = file.rel_path,
                          .state = outcome.state,
                          .message = outcome.message};
  // A stored digest that is not hexadecimal is left out rather than guessed.
  if (file.content_hash) {
    if (auto bytes = base::from_hex(*file.content_hash)) row.expected_digest = catalog::Blob(bytes->begin(), bytes->end());
  }
  // The observed digest is copied as it is. Without one the row keeps that field's default.
  if (outcome.digest) row.observed_digest = catalog::Blob(outcome.digest->begin(), outcome.digest->end());
  row.found_at = found_at;
  findings.push_back(std::move(row));
}

}  // namespace morvane::agent
