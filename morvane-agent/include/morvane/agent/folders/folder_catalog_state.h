// Each published folder's small summary in folder_catalog_state (counts,
// pipeline, the current scan's phase and progress), which pages that poll
// read instead of aggregating the catalogue, and its copy in the
// catalogue's folder_summaries that travels to consoles and other agents.
//
// The summary copy is best effort: it never waits for the catalogue writer
// and is thinned out to one write per folder every 10 seconds, except that
// forced writes are never thinned out. A scan's closing phase ("done",
// "cancelled", "failed") is always forced, and a forced write that finds the
// catalogue writer busy leaves the folder marked, so that its next write
// (forced or not) goes through the throttle and brings the copy up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/folders/source_pipeline.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/database/database.h"

namespace morvane::agent {

struct FolderCatalogState {
  std::string folder_id;
  std::string path;
  std::optional<std::string> label;
  std::optional<std::int64_t> last_scanned_at;
  std::int64_t data_version = 0;
  std::int64_t files = 0;
  std::int64_t photos = 0;
  std::int64_t videos = 0;
  std::int64_t bytes = 0;
  std::int64_t metadata_total = 0;
  std::int64_t metadata_done = 0;
  std::int64_t metadata_failed = 0;
  std::int64_t thumbnails_total = 0;
  std::int64_t thumbnails_done = 0;
  std::int64_t thumbnails_failed = 0;
  SourcePipeline pipeline;
  std::string scan_phase = "idle";
  std::int64_t scan_found = 0;
  std::int64_t scan_done = 0;
  std::int64_t scan_total = 0;
  std::int64_t scan_errors = 0;
  std::string scan_message;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> reconciled_at;
  std::vector<std::string> suggested_access_roots;
  std::int64_t scan_interval_seconds = 0;
};

// Every folder's row, in folder_id order. Counts stored negative read as 0
// (updated_at as stored); a pipeline or access-root text that does not parse
// reads as empty. No lock is taken.
AgentResult<std::vector<FolderCatalogState>> list_folder_catalog_states(const std::filesystem::path& agent_path);

// "unknown agent folder <id>" when the folder has no row.
AgentResult<FolderCatalogState> find_folder_catalog_state(const std::filesystem::path& agent_path,
                                                          std::string_view folder_id);

// Recounts the folder from the catalogue (counting before the agent writer
// lock is taken), rewrites its row (scan fields keep their values) and
// forces its summary. A set `cancel` interrupts the counting statements.
AgentResult<FolderCatalogState> refresh_folder_catalog_state(
    const AgentStore& store, std::string_view folder_id,
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

struct StageCounters {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
};

struct ScanStateUpdate {
  std::string folder_id;
  std::string phase;
  std::int64_t found = 0;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::string message;
  std::optional<StageCounters> metadata;    // absent: the stored counters stay
  std::optional<StageCounters> thumbnails;  // absent: the stored counters stay
  std::optional<SourcePipeline> pipeline;   // absent: the stored text stays
};

// A phase that ends a scan; its summary write is always forced.
bool is_closing_scan_phase(std::string_view phase);

// Records a scan's phase and progress; never creates a row ("unknown agent
// folder <id>" when there is none). Then writes the summary, forced for a
// closing phase.
AgentResult<void> update_folder_scan_state(const AgentStore& store, const ScanStateUpdate& update);

struct ScanPhaseReport {
  std::string folder_id;
  std::string phase;
  std::string message;
  std::uint64_t found = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t errors = 0;
};

// A finished scan's phase; the metadata and thumbnail counters and the
// pipeline keep their stored values.
AgentResult<void> report_scan_phase(const AgentStore& store, const ScanPhaseReport& report);

// Copies the folder's row into the catalogue's folder_summaries. A busy
// catalogue writer is a skip, not an error.
AgentResult<void> write_folder_summary(const AgentStore& store, std::string_view folder_id, bool force);

// Forces the summary of every folder whose last forced write was skipped.
// The first error ends the pass; the folders not written stay marked.
AgentResult<void> flush_dirty_folder_summaries(const AgentStore& store);

// Opens (and migrates) the catalogue for a scan while holding its writer
// lock, polling for the lock every 25 ms; "scan cancelled" once `cancel` is
// set. The lock is never left held.
AgentResult<catalog::Database> open_catalog_for_scan(const AgentStore& store, const std::atomic<bool>& cancel);

// One live operation as the registry holds it.
struct LiveOperation {
  std::string id;
  std::optional<std::string> folder_id;
  std::string kind;
  std::string state;
  std::string phase;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;  // open when absent
};

// {"kind","state","phase","done","total"} (in this order; total null when
// open) for each live operation of exactly this folder, in list order.
std::vector<nlohmann::ordered_json> live_folder_operations(std::span<const LiveOperation> live,
                                                           std::string_view folder_id);
// {"operations":[...]} of the same.
nlohmann::ordered_json folder_activity_object(std::span<const LiveOperation> live, std::string_view folder_id);

}  // namespace morvane::agent
