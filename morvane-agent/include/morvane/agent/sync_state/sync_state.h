// The agent's own status kept beside the media in catalog.sqlite: the
// per-table sync versions consoles read up to, the archive verification
// runs and their findings, and each published folder's change-tracking
// state. Reads open the catalogue read-only without a lock; writes take the
// catalogue writer lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// The synchronized tables in their fixed order; rows of any other table
// come first, in the order read.
AgentResult<std::vector<SyncVersionRow>> list_sync_versions(const std::filesystem::path& catalog_path);

struct VerificationRun {
  std::string run_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string state;
  std::int64_t total = 0;
  std::int64_t checked = 0;
  std::int64_t bytes_total = 0;
  std::int64_t bytes_checked = 0;
  std::int64_t verified = 0;
  std::int64_t missing = 0;
  std::int64_t modified = 0;
  std::int64_t corrupted = 0;
  std::int64_t unreadable = 0;
  std::int64_t offline = 0;
  std::int64_t unhashed = 0;
  std::string message;
  friend bool operator==(const VerificationRun&, const VerificationRun&) = default;
};

// Writes everything but started_at into the row of the same run id; an
// unknown run id changes nothing.
AgentResult<void> update_verification_run(const AgentStore& store, const VerificationRun& run);
// This agent's newest run (copies of other agents' runs never count); a
// negative stored counter reads as 0.
AgentResult<std::optional<VerificationRun>> latest_verification_run(const std::filesystem::path& catalog_path);

struct FolderRootIdentity {
  catalog::Blob root_object_id;
  std::optional<catalog::Blob> root_guard;
  friend bool operator==(const FolderRootIdentity&, const FolderRootIdentity&) = default;
};
AgentResult<std::optional<FolderRootIdentity>> read_folder_root_identity(const std::filesystem::path& catalog_path,
                                                                         std::int64_t source_id);

// folder_uuid -> {"state","backend","catalogAsOf","reason"} for this
// agent's published folders.
AgentResult<std::map<std::string, nlohmann::json>> folder_tracking_status(const std::filesystem::path& catalog_path);

// A table's columns as served to consoles: all but owner_id, origin_id,
// displaced_by and displaced_path (exact names), in the given order.
std::vector<std::string> served_columns(std::vector<std::string> names);

// Stamps the verified files and inserts the findings under `run_id` (empty
// for checks outside a run), all in one transaction; nothing is kept when
// any statement fails. Two empty lists touch nothing.
AgentResult<void> record_verification_findings(const AgentStore& store, std::string_view run_id,
                                               const std::vector<std::int64_t>& verified,
                                               const std::vector<IntegrityFindingRow>& findings);

}  // namespace morvane::agent
