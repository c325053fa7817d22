/*
 * Builds the integrity report for agents' folders. For each agent in the controller database it
 * reads the folders and this library's attachments, asks the local link for the agent's runs and
 * findings, and ties findings to folders through the run that covers each folder. The merged
 * findings are counted, filtered by issue, sorted and paged. Only the paged items get their file
 * records fetched. integrity_page_json turns the page into ordered JSON.
 */
#include "morvane/desktop/agents/integrity_findings.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "morvane/base/json/json_reader.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/file_records/file_record_json.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/local_link/local_link.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

// Agents are visited by name ignoring case, then by id, and this order sets the order of the
// folder summaries.
constexpr std::string_view kSelectAgents = "SELECT agent_id, name FROM agents ORDER BY name COLLATE NOCASE, agent_id";
constexpr std::string_view kSelectFolders = "SELECT folder_id, label FROM agent_folders WHERE agent_id=?1";
// Ordered by folder id, so the attachment picked for each folder is the same on every call.
constexpr std::string_view kSelectAttachments =
    "SELECT folder_id, source_id FROM agent_attachments WHERE library_dir=?1 AND agent_id=?2 ORDER BY folder_id";

// Answers null for a missing key or a non-object, so the readers below take malformed answers
// without throwing.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A value that is present but not a string also reads as empty.
std::string text_or_empty(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts only whole numbers that fit a signed 64-bit value; floats, strings and unsigned values
// above the signed maximum read as absent.
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A missing or non-string digest is absent; a string is decoded as hex.
std::optional<std::vector<std::uint8_t>> digest(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return base::from_hex(v->get_ref<const std::string&>());
}

// The answer's array under `key`, or nothing.
const nlohmann::json* array_member(const nlohmann::json& answer, std::string_view key) {
  const nlohmann::json* v = member(answer, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Prepares the statement, binds it and collects one value per row; a read error on any row stops
// the loop and is reported as database text.
template <class T, class Query, class Read>
std::expected<std::vector<T>, std::string> read_rows(catalog::Database& db, std::string_view sql, Query bind,
                                                     Read read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  bind(*stmt);
  std::vector<T> rows;
  auto done = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto value = read(row);
    if (!value) return std::unexpected(value.error());
    rows.push_back(std::move(*value));
    return {};
  });
  if (!done) return std::unexpected(database_text(done.error()));
  return rows;
}

template <class A, class B>
catalog::CatalogResult<std::pair<A, B>> two_columns(const catalog::Statement& row) {
  auto a = row.get<A>(0);
  if (!a) return std::unexpected(a.error());
  auto b = row.get<B>(1);
  if (!b) return std::unexpected(b.error());
  return std::pair<A, B>(std::move(*a), std::move(*b));
}

// Any state other than missing, modified or corrupted, the empty state included, counts as
// unreadable.
void count(FindingCounts& counts, std::string_view state) {
  if (state == kFindingMissing) {
    ++counts.missing;
  } else if (state == kFindingModified) {
    ++counts.modified;
  } else if (state == kFindingCorrupted) {
    ++counts.corrupted;
  } else {
    ++counts.unreadable;
  }
}

// A finding belongs to the covering run when their run ids match. One without a run id is taken if
// it was found at or after the run's start, or at or after time 0 when no run covers the folder.
// With a run that started at 1000, a finding without a run id at 999 is dropped and one at 1000 is
// kept.
bool selected_by(const FindingRecord& finding, const IntegrityRun* covering) {
  if (covering != nullptr && !covering->run_id.empty() && covering->run_id == finding.run_id) return true;
  return finding.run_id.empty() && finding.found_at >= (covering != nullptr ? covering->started_at : 0);
}

// A present optional becomes its value and an absent one becomes JSON null.
nlohmann::ordered_json optional_json(const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// A missing startedAt reads as 0 and a missing finishedAt as absent; folderIds is kept as raw JSON
// text for run_covers_folder.
IntegrityRun read_integrity_run(const nlohmann::json& value) {
  IntegrityRun run;
  run.run_id = text_or_empty(value, "runId");
  run.started_at = integer(value, "startedAt").value_or(0);
  run.finished_at = integer(value, "finishedAt");
  run.state = text_or_empty(value, "state");
  if (const nlohmann::json* ids = member(value, "folderIds"); ids != nullptr && ids->is_string()) {
    run.folder_ids = ids->get<std::string>();
  }
  return run;
}

// Absent text fields read as empty and a missing foundAt as 0.
FindingRecord read_finding_record(const nlohmann::json& value) {
  FindingRecord finding;
  finding.run_id = text_or_empty(value, "runId");
  finding.folder_id = text_or_empty(value, "folderId");
  finding.file_uuid = text_or_empty(value, "fileUuid");
  finding.rel_path = text_or_empty(value, "relPath");
  finding.state = text_or_empty(value, "state");
  finding.message = text_or_empty(value, "message");
  finding.expected = digest(value, "expected");
  finding.observed = digest(value, "observed");
  finding.found_at = integer(value, "foundAt").value_or(0);
  return finding;
}

// folder_ids must parse to an array of strings, or nothing is covered, and an empty array covers
// every folder. For example, "[]" covers "f2", "[\"f1\",\"f2\"]" covers "f2", and "[\"f1\",3]"
// covers nothing.
bool run_covers_folder(const IntegrityRun& run, std::string_view folder_id) {
  auto ids = base::read_json_as<nlohmann::json>(run.folder_ids, {.repeated_keys = base::RepeatedKeys::last_wins});
  if (!ids || !ids->is_array()) return false;
  bool named = false;
  for (const auto& id : *ids) {
    if (!id.is_string()) return false;
    named = named || id.get_ref<const std::string&>() == folder_id;
  }
  return ids->empty() || named;
}

// An empty digest is treated like a missing one.
std::optional<std::string> digest_text(const std::optional<std::vector<std::uint8_t>>& digest) {
  if (!digest || digest->empty()) return std::nullopt;
  return base::to_hex(*digest);
}

// Reads every run and finding once, then matches them per folder; items carry the agent's name and
// the folder's label.
AgentIntegrity assemble_agent_integrity(const IntegrityAgent& agent, std::span<const IntegrityFolder> folders,
                                        const nlohmann::json& answer) {
  std::vector<IntegrityRun> runs;
  if (const nlohmann::json* list = array_member(answer, "runs")) {
    for (const auto& element : *list) runs.push_back(read_integrity_run(element));
  }
  std::vector<FindingRecord> findings;
  if (const nlohmann::json* list = array_member(answer, "findings")) {
    for (const auto& element : *list) findings.push_back(read_finding_record(element));
  }

  AgentIntegrity out;
  for (const IntegrityFolder& folder : folders) {
    // Takes the first run, in the answer's order, that covers the folder, so the agent's ordering
    // decides which run applies.
    const auto run_it =
        std::find_if(runs.begin(), runs.end(), [&](const IntegrityRun& run) { return run_covers_folder(run, folder.folder_id); });
    const IntegrityRun* covering = run_it == runs.end() ? nullptr : &*run_it;

    // A folder without a covering run still gets a summary, with no state and no verification
    // time.
    FolderIntegrity summary{agent.agent_id, folder.folder_id, folder.source_id, std::nullopt, std::nullopt, {}};
    if (covering != nullptr) {
      summary.state = covering->state;
      summary.verified_at = covering->finished_at;
    }
    std::set<std::string, std::less<>> seen;
    for (const FindingRecord& finding : findings) {
      if (finding.folder_id != folder.folder_id || !selected_by(finding, covering)) continue;
      // A file found twice in one folder is listed once, as first reported.
      if (!seen.insert(finding.file_uuid).second) continue;
      count(summary.counts, finding.state);
      out.items.push_back(IntegrityItem{agent.agent_id, agent.name, finding.folder_id, folder.label, folder.source_id,
                                        std::nullopt, finding.file_uuid, finding.rel_path, finding.state,
                                        finding.message, digest_text(finding.expected), digest_text(finding.observed),
                                        finding.found_at});
    }
    out.folders.push_back(std::move(summary));
  }
  return out;
}

IntegrityPage page_of_findings(std::vector<IntegrityItem> gathered, std::vector<FolderIntegrity> folders,
                               const IntegrityQuery& query) {
  IntegrityPage page;
  page.folders = std::move(folders);
  // The counts cover every gathered finding before the issue filter, while total counts only the
  // findings that pass it.
  for (const IntegrityItem& item : gathered) count(page.counts, item.state);
  if (query.issue) {
    std::erase_if(gathered, [&](const IntegrityItem& item) { return item.state != *query.issue; });
  }
  // Newest first, with equal times ordered by path; stable_sort keeps the gathered order when both
  // time and path are equal.
  std::stable_sort(gathered.begin(), gathered.end(), [](const IntegrityItem& a, const IntegrityItem& b) {
    if (a.found_at != b.found_at) return a.found_at > b.found_at;
    return a.rel_path < b.rel_path;  // byte order
  });
  page.total = gathered.size();

  const std::uint64_t offset = query.offset.value_or(0);
  // A missing limit uses kIntegrityDefaultLimit, and any limit is clamped to
  // 1..kIntegrityMaxLimit. With 25 items, offset 20 and limit 10 give items 20 to 24. An offset of
  // 25 or more gives an empty page, while total stays 25.
  const std::uint64_t limit = std::clamp<std::uint32_t>(query.limit.value_or(kIntegrityDefaultLimit), 1, kIntegrityMaxLimit);
  if (offset < gathered.size()) {
    const auto first = gathered.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, gathered.size() - offset));
    page.items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  return page;
}

std::expected<IntegrityPage, std::string> collect_integrity_findings(const std::filesystem::path& data_folder,
                                                                     std::string_view library_dir,
                                                                     const IntegrityQuery& query,
                                                                     const IntegrityLink& link) {
  // One connection for the whole call, waits on the link included.
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));

  auto agents = read_rows<std::pair<std::string, std::string>>(
      *db, kSelectAgents, [](catalog::Statement&) {}, two_columns<std::string, std::string>);
  if (!agents) return std::unexpected(std::move(agents.error()));

  std::vector<IntegrityItem> gathered;
  std::vector<FolderIntegrity> summaries;
  for (const auto& [agent_id, name] : *agents) {
    // The agent and folder filters skip rows before any link call, so agents that are filtered out
    // are never asked.
    if (query.agent_id && *query.agent_id != agent_id) continue;

    auto folder_rows = read_rows<std::pair<std::string, std::string>>(
        *db, kSelectFolders, [&](catalog::Statement& s) { s.bind(1, agent_id); },
        two_columns<std::string, std::string>);
    if (!folder_rows) return std::unexpected(std::move(folder_rows.error()));
    auto attachments = read_rows<std::pair<std::string, std::int64_t>>(
        *db, kSelectAttachments, [&](catalog::Statement& s) { s.bind(1, library_dir).bind(2, agent_id); },
        two_columns<std::string, std::int64_t>);
    if (!attachments) return std::unexpected(std::move(attachments.error()));

    std::vector<IntegrityFolder> folders;
    for (auto& [folder_id, label] : *folder_rows) {
      if (query.folder_id && *query.folder_id != folder_id) continue;
      IntegrityFolder folder{folder_id, label, std::nullopt};
      // A folder not attached to this library keeps no source id, so its findings are listed
      // without a file record.
      for (const auto& [attached_id, source_id] : *attachments) {
        if (attached_id == folder_id) {
          folder.source_id = source_id;
          break;
        }
      }
      folders.push_back(std::move(folder));
    }

    // An agent whose findings cannot be had is left out, not reported.
    auto answer = link.integrity(agent_id);
    if (!answer) continue;
    AgentIntegrity found = assemble_agent_integrity(IntegrityAgent{agent_id, name}, folders, *answer);
    // Summaries and items from all agents are merged, in agent order, before paging.
    std::move(found.folders.begin(), found.folders.end(), std::back_inserter(summaries));
    std::move(found.items.begin(), found.items.end(), std::back_inserter(gathered));
  }

  IntegrityPage page = page_of_findings(std::move(gathered), std::move(summaries), query);
  // Files are looked up only for the page's items; a single failing lookup fails the whole
  // request.
  for (IntegrityItem& item : page.items) {
    if (!item.source_id) continue;
    auto file = link.file_by_uuid(*item.source_id, item.file_uuid);
    if (!file) return std::unexpected(std::move(file.error()));
    item.file = std::move(*file);
  }
  return page;
}

// The file lookup captures state by reference, so the link must not outlive it.
IntegrityLink app_integrity_link(AppState& state) {
  IntegrityLink link;
  link.integrity = [](std::string_view agent_id) {
    // Every finding of the agent: the folder filter is applied here.
    return local_call("integrity", {}, nlohmann::json{{"folderId", ""}, {"ownerId", agent_id}});
  };
  link.file_by_uuid = [&state](std::int64_t source_id, std::string_view file_uuid)
      -> std::expected<std::optional<nlohmann::ordered_json>, std::string> {
    // Reconciles the agent folders before every lookup and passes the result along with the call.
    auto folders = reconcile_agent_folders(state);
    if (!folders) return std::unexpected(std::move(folders.error()));
    auto answer = local_call("file_by_uuid", *folders, nlohmann::json{{"sourceId", source_id}, {"uuid", file_uuid}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->is_null()) return std::nullopt;  // the agent knows no such file
    // The record is decoded and serialized again, so a malformed record fails the lookup instead
    // of passing through.
    auto record = catalog::decode_file_record(*answer);
    if (!record) return std::unexpected("the agent's answer to file_by_uuid: " + record.error());
    return catalog::serialize_file_record(*record);
  };
  return link;
}

std::expected<IntegrityPage, std::string> collect_integrity_findings(AppState& state, const IntegrityQuery& query) {
  // Uses the same path_text form of the library folder that attach_agent_folder writes into
  // agent_attachments, so this library's attachments match.
  const std::string library_dir = path_text(read_library_paths(state).folder);
  return collect_integrity_findings(state.data_dir, library_dir, query, app_integrity_link(state));
}

// ordered_json keeps keys in insertion order, so the output lists them as written here.
nlohmann::ordered_json integrity_page_json(const IntegrityPage& page) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const IntegrityItem& item : page.items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["agentId"] = item.agent_id;
    out["agentName"] = item.agent_name;
    out["folderId"] = item.folder_id;
    out["folderLabel"] = item.folder_label;
    out["sourceId"] = optional_json(item.source_id);
    out["file"] = item.file ? *item.file : nlohmann::ordered_json(nullptr);
    out["fileUuid"] = item.file_uuid;
    out["relPath"] = item.rel_path;
    out["state"] = item.state;
    out["message"] = item.message;
    out["expectedDigest"] = optional_json(item.expected_digest);
    out["observedDigest"] = optional_json(item.observed_digest);
    out["foundAt"] = item.found_at;
    items.push_back(std::move(out));
  }
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const FolderIntegrity& folder : page.folders) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["agentId"] = folder.agent_id;
    out["folderId"] = folder.folder_id;
    out["sourceId"] = optional_json(folder.source_id);
    out["state"] = optional_json(folder.state);
    out["verifiedAt"] = optional_json(folder.verified_at);
    out["missing"] = folder.counts.missing;
    out["modified"] = folder.counts.modified;
    out["corrupted"] = folder.counts.corrupted;
    out["unreadable"] = folder.counts.unreadable;
    folders.push_back(std::move(out));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["total"] = page.total;
  out["missing"] = page.counts.missing;
  out["modified"] = page.counts.modified;
  out["corrupted"] = page.counts.corrupted;
  out["unreadable"] = page.counts.unreadable;
  out["folders"] = std::move(folders);
  return out;
}

}  // namespace morvane::desktop
