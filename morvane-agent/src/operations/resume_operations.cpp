/*
 * Rebuilds live operations after a start from the resumable stored rows, skipping ids already live
 * and turning Interrupted rows back into Queued ones that are written before registration. Each
 * registered scan whose folder still exists is queued again. Paused mesh_pull, reconcile_targeted
 * and journal_replay work is kept paused, and everything else is finished as Superseded. Returns
 * how many scans the queue accepted.
 */
#include "morvane/agent/operations/resume_operations.h"

#include <vector>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/rows/row_readers.h"

namespace morvane::agent {
namespace {

bool stays_paused(std::string_view kind) {
  return kind == "mesh_pull" || kind == "reconcile_targeted" || kind == "journal_replay";
}

}  // namespace

AgentResult<std::uint64_t> resume_operations(OperationRegistry& registry, ScanQueue& scans) {
  const AgentStore& store = registry.store();
  std::vector<std::string> ids;
  {
    auto db = open_agent_db(store.agent_path);
    if (!db) return std::unexpected(db.error());
    auto listed = list_resumable_operation_ids(*db);
    if (!listed) return std::unexpected(listed.error());
    ids = std::move(*listed);
  }
  std::vector<OperationRecord> records;
  for (const auto& id : ids) {
    auto row = load_operation_rows(store.agent_path, id);
    if (row && *row) records.push_back(std::move(**row));  // a vanished or unreadable row is skipped
  }

  std::vector<OperationHandle> handles;
  for (OperationRecord& record : records) {
    if (registry.is_live(record.id)) continue;
    if (record.state == OperationState::Interrupted) {
      record.state = OperationState::Queued;
      record.updated_at = store.now_secs();
      // A failed write stops the whole resume; entries registered before it stay live.
      if (auto stored = registry.persist_operation(record); !stored) return std::unexpected(stored.error());
    }
    handles.push_back(registry.register_operation_entry(std::move(record)));
  }

  std::uint64_t queued = 0;
  for (const OperationHandle& handle : handles) {
    // The state is read back through the full listing, so a record that has vanished by now is
    // skipped.
    auto current = registry.find_operation(handle.id());
    if (!current) return std::unexpected(current.error());
    if (!*current) continue;
    const OperationRecord& r = **current;
    if (r.kind == "scan" && r.folder_id && find_agent_folder(store, *r.folder_id)) {
      // The entry is left live whether or not queue_scan accepts the folder; only accepted scans
      // are counted.
      if (scans.queue_scan(*r.folder_id, kResumedTrigger)) ++queued;
      continue;
    }
    if (r.state == OperationState::Paused && stays_paused(r.kind)) continue;
    // Scans whose folder is gone end here as well.
    registry.finish_operation(handle, OperationState::Superseded, std::nullopt);
  }
  return queued;
}

}  // namespace morvane::agent
