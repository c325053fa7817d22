// One owner's archive verification runs and findings, as the desktop
// gathers them for its integrity view. An agent the catalogue does not
// know has none.
#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/local_scope.h"
#include "morvane/base/text/hex.h"

namespace morvane::agent {

namespace {

// Gives JSON null for a NULL digest column and the digest's hex text otherwise, so a missing
// digest is told apart from an empty one.
LocalJson optional_hex(const catalog::Statement& row, int col) {
  if (row.is_null(col)) return LocalJson();
  return base::to_hex(row.column_blob(col));
}

}  // namespace

LocalResult<LocalJson> op_integrity(LocalCall& call) {
  auto owner_agent = optional_text_param(call, "ownerId");
  if (!owner_agent) return std::unexpected(owner_agent.error());
  auto folder_id = optional_text_param(call, "folderId");
  if (!folder_id) return std::unexpected(folder_id.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  // Both arrays are set up before the owner lookup, so an agent with no owner still gets an object
  // with both keys, each an empty array.
  LocalJson out = LocalJson::object();
  out["runs"] = LocalJson::array();
  out["findings"] = LocalJson::array();
  auto owner = owner_of_agent(reader->db(), call, owner_agent->value_or(""));
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return out;

  // id breaks ties between runs that share a start time, so their order stays the same from call
  // to call.
  auto runs = reader->db().prepare(
      "SELECT run_id, started_at, finished_at, state, folder_ids FROM integrity_runs WHERE owner_id = ?1 "
      "ORDER BY started_at, id");
  // Prepare and step failures become local errors through from_catalog, and out is returned only
  // when both reads succeed.
  if (!runs) return std::unexpected(LocalError::from_catalog(runs.error()));
  runs->bind(1, **owner);
  auto read_runs = catalog::for_each_row(*runs, [&](const catalog::Statement& row) {
    LocalJson run = LocalJson::object();
    run["runId"] = row.column_text(0);
    run["startedAt"] = row.column_int64(1);
    // A NULL finish time becomes JSON null rather than 0.
    run["finishedAt"] = row.is_null(2) ? LocalJson() : LocalJson(row.column_int64(2));
    run["state"] = row.column_text(3);
    run["folderIds"] = row.column_text(4);
    out["runs"].push_back(std::move(run));
  });
  if (!read_runs) return std::unexpected(LocalError::from_catalog(read_runs.error()));

  // folderId narrows only the findings, not the runs. When it is absent, value_or("") makes the ?2
  // = '' test true, so findings from every folder are listed.
  auto findings = reader->db().prepare(
      "SELECT run_id, folder_id, file_uuid, rel_path, state, message, expected_digest, observed_digest, found_at "
      "FROM integrity_findings WHERE owner_id = ?1 AND (?2 = '' OR folder_id = ?2) ORDER BY id");
  if (!findings) return std::unexpected(LocalError::from_catalog(findings.error()));
  findings->bind(1, **owner).bind(2, folder_id->value_or(""));
  auto read_findings = catalog::for_each_row(*findings, [&](const catalog::Statement& row) {
    LocalJson finding = LocalJson::object();
    finding["runId"] = row.column_text(0);
    finding["folderId"] = row.column_text(1);
    finding["fileUuid"] = row.column_text(2);
    finding["relPath"] = row.column_text(3);
    finding["state"] = row.column_text(4);
    finding["message"] = row.column_text(5);
    finding["expected"] = optional_hex(row, 6);
    finding["observed"] = optional_hex(row, 7);
    finding["foundAt"] = row.column_int64(8);
    out["findings"].push_back(std::move(finding));
  });
  if (!read_findings) return std::unexpected(LocalError::from_catalog(read_findings.error()));
  return out;
}

}  // namespace morvane::agent
