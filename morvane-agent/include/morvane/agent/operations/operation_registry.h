// The registry of the agent's long-running work. Every operation is a row of
// agent_operation; while it can still run in this process it also has a live
// entry holding its pause gate, its cancel flag and its clocks, so pausing
// and cancelling reach the work at once and progress can be reported often
// without a write each time (the row follows at most every 2 seconds).
//
// Locks: the live map's mutex, and the recent-cancellations mutex taken only
// inside it. The agent writer lock is never taken while either is held:
// every change copies the record under the mutex, releases it, then writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/operations/operation_record.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/scan_control/reconcile_progress.h"
#include "morvane/catalog/scan_control/scan_control.h"

namespace morvane::agent {

class OperationRegistry;

enum class OperationAction { Pause, Resume, Cancel };

// Progress is written to the row at most this often per operation.
inline constexpr std::chrono::seconds kProgressPersistInterval{2};

// What the work holds of one live operation: its id and the same pause gate
// and cancel flag as the entry, read without any lock. Also what a targeted
// reconcile reports its progress to.
class OperationHandle final : public catalog::ReconcileOperation {
 public:
  OperationHandle(std::string id, std::shared_ptr<OperationRegistry> registry, catalog::PauseFlag pause_gate,
                  catalog::CancelFlag cancel_flag)
      : id_(std::move(id)),
        registry_(std::move(registry)),
        pause_gate_(std::move(pause_gate)),
        cancel_flag_(std::move(cancel_flag)) {}

  const std::string& id() const { return id_; }
  OperationRegistry& registry() const { return *registry_; }
  const catalog::PauseFlag& pause_gate() const { return pause_gate_; }
  const catalog::CancelFlag& cancel() const { return cancel_flag_; }

  void update_progress(std::string_view phase, std::uint64_t done, std::optional<std::uint64_t> total) override;
  const std::atomic<bool>& pause_flag() const override { return *pause_gate_; }
  const std::atomic<bool>& cancel_flag() const override { return *cancel_flag_; }

 private:
  std::string id_;
  std::shared_ptr<OperationRegistry> registry_;
  catalog::PauseFlag pause_gate_;
  catalog::CancelFlag cancel_flag_;
};

struct BeganOperation {
  OperationHandle handle;
  bool created = false;  // false when a live operation of that kind and folder was joined
};

struct OperationBytes {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// One per agent process; shared by everything that starts, advances, lists
// or controls work. Built with make_operation_registry.
class OperationRegistry final : public std::enable_shared_from_this<OperationRegistry>, public OperationsView {
 public:
  OperationRegistry(AgentStore store, bool global_pause);

  // Joins a live queued, running or paused operation of the same kind and
  // folder (both none, or equal), writing nothing; otherwise reserves a new
  // queued entry in the same critical section as the search, writes its row
  // and drops the entry again when the write fails. Two simultaneous begins
  // therefore share one operation.
  AgentResult<BeganOperation> begin_operation(std::string_view kind, const std::optional<std::string>& folder_id,
                                              std::string_view trigger, std::string_view unit);
  // A live entry for a record read back at start; writes nothing.
  OperationHandle register_operation_entry(OperationRecord record);
  AgentResult<void> persist_operation(const OperationRecord& record) const;

  // Unknown ids are ignored; write errors too.
  void update_operation_progress(std::string_view id, std::string_view phase, std::uint64_t done,
                                 std::optional<std::uint64_t> total, std::optional<OperationBytes> bytes = {});
  void set_operation_message(const OperationHandle& handle, std::string_view text);
  // Callers pass cancelled, done, failed or superseded.
  void finish_operation(const OperationHandle& handle, OperationState state, std::optional<std::string> error);

  AgentResult<OperationRecord> control_operation(std::string_view id, OperationAction action);
  void set_operations_paused(bool paused);
  bool operations_paused() const { return global_pause_->load(); }

  // Newest first (by created_at, then id): the 200 newest rows and every
  // live operation, wherever it falls.
  AgentResult<std::vector<OperationRecord>> list_operations(const std::optional<std::string>& folder_id) const;
  AgentResult<std::optional<OperationRecord>> find_operation(std::string_view id) const;

  // {"operations":[{"done","kind","phase","state","total"}...]} for the live
  // operations of the folder.
  nlohmann::ordered_json folder_operations_json(std::string_view folder_id) const;
  nlohmann::ordered_json folder_activity(std::string_view folder_id) const override {
    return folder_operations_json(folder_id);
  }

  // Run on the cancelling caller's thread after the cancel was stored.
  void set_cancel_hook(std::string_view id, std::function<void()> hook);
  bool recently_cancelled(std::string_view kind, const std::optional<std::string>& folder_id,
                          std::chrono::steady_clock::duration window) const;
  std::vector<std::string> paused_operation_ids(std::string_view folder_id, std::string_view reason) const;
  bool is_live(std::string_view id) const;

  const AgentStore& store() const { return store_; }

 private:
  struct LiveOperation {
    OperationRecord record;
    std::chrono::steady_clock::time_point phase_started;
    std::chrono::steady_clock::time_point last_persisted;
    catalog::PauseFlag pause_gate;
    catalog::CancelFlag cancel_flag;
    std::function<void()> cancel_hook;
    std::uint64_t phase_start_done = 0;
    bool global_pause_applies = true;
  };
  using CancelKey = std::pair<std::string, std::optional<std::string>>;

  OperationHandle handle_of(const std::string& id, const LiveOperation& entry);
  OperationHandle insert_entry(OperationRecord record);  // under live_mutex_
  OperationRecord listed_copy(const LiveOperation& entry, bool global_pause,
                              std::chrono::steady_clock::time_point now) const;
  std::chrono::steady_clock::time_point steady_now() const { return store_.steady_clock().now(); }

  AgentStore store_;
  std::shared_ptr<std::atomic<bool>> global_pause_;
  mutable std::mutex live_mutex_;
  std::map<std::string, LiveOperation, std::less<>> live_;
  mutable std::mutex cancellations_mutex_;
  std::map<CancelKey, std::chrono::steady_clock::time_point> recent_cancellations_;
};

// The registry, with the global pause starting as given, offered to the
// store's folder summaries as their source of live activity.
std::shared_ptr<OperationRegistry> make_operation_registry(const AgentStore& store, bool global_pause);

// Start-up clean-up, run before the registry is built: queued, running and
// cancelling rows become interrupted; finished rows older than 7 days go.
AgentResult<void> prepare_operations_at_start(const AgentStore& store);

// The registry as a targeted reconcile sees it.
std::shared_ptr<catalog::ReconcileOperations> reconcile_operations(std::shared_ptr<OperationRegistry> registry);

// Change tracking's slot for the registry: registry_handle answers the
// registry while the slot's state word is zero and a registry was put in.
struct RegistrySlot {
  std::atomic<std::uint32_t> state{0};
  void put(std::shared_ptr<OperationRegistry> registry);
  std::shared_ptr<OperationRegistry> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<OperationRegistry> registry_;
};
std::shared_ptr<OperationRegistry> registry_handle(const RegistrySlot& slot);

}  // namespace morvane::agent
