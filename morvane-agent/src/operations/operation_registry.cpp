/*
 * Keeps an in-memory table of live operations keyed by id, each holding its record, a pause gate,
 * a cancel flag, an optional cancel hook and phase timing, and mirrors their changes into agent
 * database rows. Workers obtain an OperationHandle from begin_operation, which joins a same-kind,
 * same-folder operation that is still queued, running or paused, and report progress through it.
 * Control calls flip the gates and flags the handle shares, and finish_operation writes the final
 * row and drops the entry. Listing merges live snapshots with stored rows. Every method touches
 * the live table only under live_mutex_ and writes rows afterwards from a copy, outside the lock.
 */
#include "morvane/agent/operations/operation_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "morvane/agent/rows/row_readers.h"
#include "morvane/base/crypto/uuid.h"

namespace morvane::agent {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Moving a prefix, a targeted reconcile and a journal replay keep the
// catalogue consistent with the disk; holding them would let it drift.
bool global_pause_applies_to(std::string_view kind) {
  return kind != "prefix_move" && kind != "reconcile_targeted" && kind != "journal_replay";
}

// Queued, Running and Paused entries are joined by a new begin_operation of the same kind and
// folder; a Cancelling entry is not, so a fresh operation starts beside it.
bool joinable(OperationState state) {
  return state == OperationState::Queued || state == OperationState::Running || state == OperationState::Paused;
}

// Seven days, 604800 seconds: finished rows older than this are deleted by
// prepare_operations_at_start.
constexpr std::int64_t kFinishedRowLifetimeSecs = 7 * 24 * 3600;

}  // namespace

void OperationHandle::update_progress(std::string_view phase, std::uint64_t done,
                                      std::optional<std::uint64_t> total) {
  // No byte counts are passed, so the record's byte fields keep whatever they last held.
  registry_->update_operation_progress(id_, phase, done, total);
}

OperationRegistry::OperationRegistry(AgentStore store, bool global_pause)
    : store_(std::move(store)), global_pause_(std::make_shared<std::atomic<bool>>(global_pause)) {}

// shared_from_this requires the registry to be owned by a std::shared_ptr already, as
// make_operation_registry arranges.
OperationHandle OperationRegistry::handle_of(const std::string& id, const LiveOperation& entry) {
  return OperationHandle(id, shared_from_this(), entry.pause_gate, entry.cancel_flag);
}

// The caller must hold live_mutex_. insert_or_assign replaces any entry with the same id, which
// gives it a fresh gate and cancel flag. The gate starts closed when the record is Paused, or when
// the global pause is on and applies to the kind.
OperationHandle OperationRegistry::insert_entry(OperationRecord record) {
  const SteadyTime now = steady_now();
  // last_persisted starts at now, so progress reported within the first kProgressPersistInterval
  // is kept in memory but not written.
  LiveOperation entry{
      .record = std::move(record),
      .phase_started = now,
      .last_persisted = now,
      .pause_gate = std::make_shared<std::atomic<bool>>(false),
      .cancel_flag = catalog::make_cancel_flag(),
      .cancel_hook = {},
      .phase_start_done = 0,
      .global_pause_applies = true,
  };
  entry.global_pause_applies = global_pause_applies_to(entry.record.kind);
  entry.pause_gate->store(entry.record.state == OperationState::Paused ||
                          (entry.global_pause_applies && global_pause_->load()));
  const std::string id = entry.record.id;
  auto& placed = live_.insert_or_assign(id, std::move(entry)).first->second;
  return handle_of(id, placed);
}

AgentResult<BeganOperation> OperationRegistry::begin_operation(std::string_view kind,
                                                               const std::optional<std::string>& folder_id,
                                                               std::string_view trigger, std::string_view unit) {
  OperationRecord record;
  std::optional<OperationHandle> handle;
  {
    std::lock_guard lock(live_mutex_);
    // folder_id is compared as an optional, so two operations with no folder also match each
    // other.
    for (const auto& [id, entry] : live_) {
      if (entry.record.kind == kind && entry.record.folder_id == folder_id && joinable(entry.record.state)) {
        return BeganOperation{.handle = handle_of(id, entry), .created = false};
      }
    }
    const std::int64_t now = store_.now_secs();
    record = OperationRecord{};
    record.id = base::new_uuid_v4();
    record.kind = std::string(kind);
    record.folder_id = folder_id;
    record.trigger = std::string(trigger);
    record.unit = std::string(unit);
    record.created_at = now;
    record.updated_at = now;
    // The entry goes live before its row exists; a copy of the record is kept for the write below.
    handle.emplace(insert_entry(record));
  }
  // The row is written outside the lock; if that fails, the entry is erased again and the caller
  // gets the error instead of a handle.
  if (auto written = persist_operation(record); !written) {
    std::lock_guard lock(live_mutex_);
    live_.erase(record.id);
    return std::unexpected(std::move(written.error()));
  }
  return BeganOperation{.handle = std::move(*handle), .created = true};
}

// Takes no part in joining by kind and folder and writes no row: the record is placed as given,
// replacing any live entry with the same id.
OperationHandle OperationRegistry::register_operation_entry(OperationRecord record) {
  std::lock_guard lock(live_mutex_);
  return insert_entry(std::move(record));
}

AgentResult<void> OperationRegistry::persist_operation(const OperationRecord& record) const {
  return write_agent_db(store_, [&](catalog::Database& db) { return upsert_operation_row(db, record); });
}

void OperationRegistry::update_operation_progress(std::string_view id, std::string_view phase, std::uint64_t done,
                                                  std::optional<std::uint64_t> total,
                                                  std::optional<OperationBytes> bytes) {
  OperationRecord copy;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_.find(id);
    if (found == live_.end()) return;
    LiveOperation& entry = found->second;
    OperationRecord& r = entry.record;
    const SteadyTime now = steady_now();
    // A new phase restarts the rate baseline: if phase "copy" begins at done 100, later rates
    // count only the items beyond 100, over the time since the phase change.
    if (r.phase != phase) {
      r.phase = std::string(phase);
      entry.phase_started = now;
      entry.phase_start_done = done;
    }
    r.done = done;
    r.total = total;
    if (bytes) {
      r.bytes_done = bytes->done;
      r.bytes_total = bytes->total;
    }
    // The first report promotes Queued to Running; started_at is set only once, so a record that
    // already has one keeps it.
    if (r.state == OperationState::Queued) {
      r.state = OperationState::Running;
      if (!r.started_at) r.started_at = store_.now_secs();
    }
    // Writes are throttled to one per kProgressPersistInterval; a steady time earlier than the
    // last write counts as too soon rather than as a large gap.
    if (now < entry.last_persisted || now - entry.last_persisted < kProgressPersistInterval) return;
    entry.last_persisted = now;
    r.updated_at = store_.now_secs();
    copy = r;
  }
  (void)persist_operation(copy);  // the live values stay; the next report writes again
}

void OperationRegistry::set_operation_message(const OperationHandle& handle, std::string_view text) {
  OperationRecord copy;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_.find(handle.id());
    if (found == live_.end()) return;
    found->second.record.message = std::string(text);
    found->second.record.updated_at = store_.now_secs();
    copy = found->second.record;
  }
  (void)persist_operation(copy);
}

void OperationRegistry::finish_operation(const OperationHandle& handle, OperationState state,
                                         std::optional<std::string> error) {
  OperationRecord copy;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_.find(handle.id());
    if (found == live_.end()) return;
    OperationRecord& r = found->second.record;
    const std::int64_t now = store_.now_secs();
    r.state = state;
    r.error = std::move(error);
    r.updated_at = now;
    r.finished_at = now;
    // Done with a known total snaps done to the total, so 998 of 1000 is recorded as 1000 of 1000.
    if (state == OperationState::Done && r.total) r.done = *r.total;
    // Opening the gate lets a worker blocked on it wake and see that it has ended.
    found->second.pause_gate->store(false);
    copy = r;
  }
  (void)persist_operation(copy);
  // The entry is erased only after the write; if the write failed, the stored row keeps its last
  // written state.
  std::lock_guard lock(live_mutex_);
  live_.erase(handle.id());
}

AgentResult<OperationRecord> OperationRegistry::control_operation(std::string_view id, OperationAction action) {
  OperationRecord copy;
  std::function<void()> hook;
  {
    std::lock_guard lock(live_mutex_);
    auto found = live_.find(id);
    // Only live entries can be controlled; finished operations have already been erased from the
    // table.
    if (found == live_.end()) return fail(AgentError::not_found(fmt::format("operation {} is not running", id)));
    LiveOperation& entry = found->second;
    OperationRecord& r = entry.record;
    switch (action) {
      case OperationAction::Pause:
        if (is_finished(r.state)) return fail(AgentError::other(fmt::format("operation {} has finished", id)));
        r.state = OperationState::Paused;
        r.pause_reason = "user";
        entry.pause_gate->store(true);
        break;
      case OperationAction::Resume:
        // A paused operation returns to Running if it ever started, otherwise to Queued. For an
        // operation that is not paused, Resume only clears the pause fields and recomputes the
        // gate, so the global pause can still hold it.
        if (r.state == OperationState::Paused) r.state = r.started_at ? OperationState::Running : OperationState::Queued;
        r.pause_reason.reset();
        r.paused_until.reset();
        entry.pause_gate->store(entry.global_pause_applies && global_pause_->load());
        break;
      case OperationAction::Cancel: {
        std::lock_guard cancellations(cancellations_mutex_);
        // The cancel time is recorded per kind and folder and is read back by recently_cancelled.
        recent_cancellations_[CancelKey(r.kind, r.folder_id)] = steady_now();
        r.state = OperationState::Cancelling;
        entry.cancel_flag->store(true);
        entry.pause_gate->store(false);  // paused work must wake to see the cancel
        // The hook is copied so it can run after the lock is released.
        hook = entry.cancel_hook;
        break;
      }
    }
    r.updated_at = store_.now_secs();
    copy = r;
  }
  // If the write fails, the cancel flag and state are already changed in memory, but the hook does
  // not run.
  if (auto written = persist_operation(copy); !written) return std::unexpected(std::move(written.error()));
  if (hook) hook();
  return copy;
}

void OperationRegistry::set_operations_paused(bool paused) {
  // The global flag is stored before the lock, and each gate is then recomputed from it;
  // user-paused entries stay closed either way.
  global_pause_->store(paused);
  std::lock_guard lock(live_mutex_);
  for (auto& [id, entry] : live_) {
    entry.pause_gate->store(entry.record.state == OperationState::Paused || (paused && entry.global_pause_applies));
  }
}

// Builds a listing snapshot with a derived rate and ETA. Example: 10 s into a phase begun at done
// 100, with done 500 and total 1000, the rate is 400/10 = 40 per second and the ETA is
// ceil(500/40) = 13 seconds.
OperationRecord OperationRegistry::listed_copy(const LiveOperation& entry, bool global_pause, SteadyTime now) const {
  OperationRecord r = entry.record;
  const double elapsed =
      now < entry.phase_started ? 0.0 : std::chrono::duration<double>(now - entry.phase_started).count();
  // Held means stopped only by the global pause; a user pause is reported through the state
  // instead.
  r.held_by_global_pause = global_pause && entry.global_pause_applies && r.state != OperationState::Paused;
  r.rate = 0;
  r.eta_seconds.reset();
  // A rate is derived only after more than one second in the phase, and only for work that is
  // neither paused nor held; otherwise the rate is 0 and there is no ETA.
  if (elapsed > 1.0 && r.state != OperationState::Paused && !r.held_by_global_pause) {
    const std::uint64_t gained = r.done > entry.phase_start_done ? r.done - entry.phase_start_done : 0;
    r.rate = static_cast<double>(gained) / elapsed;
  }
  if (r.total && r.rate > 0 && r.done < *r.total) {
    const double eta = std::ceil(static_cast<double>(*r.total - r.done) / r.rate);
    // The double nearest 2^64 - 1 is 2^64, and converting a double at or beyond it to uint64_t is
    // undefined, so such ETAs are clamped to the maximum.
    r.eta_seconds = eta >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(eta);
  }
  return r;
}

AgentResult<std::vector<OperationRecord>> OperationRegistry::list_operations(
    const std::optional<std::string>& folder_id) const {
  // The global flag is read once, so every snapshot in one listing agrees on it.
  const bool global_pause = global_pause_->load();
  std::map<std::string, OperationRecord, std::less<>> live_copies;
  {
    std::lock_guard lock(live_mutex_);
    const SteadyTime now = steady_now();
    for (const auto& [id, entry] : live_) {
      if (folder_id && entry.record.folder_id != folder_id) continue;
      live_copies.emplace(id, listed_copy(entry, global_pause, now));
    }
  }
  std::vector<std::string> ids;
  {
    auto db = open_agent_db(store_.agent_path);
    if (!db) return std::unexpected(db.error());
    // The stored recent ids decide which rows appear; an id that is also live is shown with its
    // live snapshot instead of its row.
    auto recent = list_recent_operation_ids(*db, folder_id);
    if (!recent) return std::unexpected(recent.error());
    ids = std::move(*recent);
  }
  std::vector<OperationRecord> list;
  for (const auto& id : ids) {
    if (auto live = live_copies.find(id); live != live_copies.end()) {
      list.push_back(std::move(live->second));
      live_copies.erase(live);
      continue;
    }
    // Each id that is not live is loaded on its own; an empty result, a row that has since gone,
    // is skipped, while a read error fails the whole listing.
    auto row = load_operation_rows(store_.agent_path, id);
    if (!row) return std::unexpected(row.error());
    if (*row) list.push_back(std::move(**row));
  }
  // Live operations older than the newest rows are listed all the same:
  // running work never drops out of view.
  for (auto& [id, record] : live_copies) list.push_back(std::move(record));
  // Newest first by created_at, with ties broken by id in descending order so the order is fixed.
  std::sort(list.begin(), list.end(), [](const OperationRecord& a, const OperationRecord& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return list;
}

AgentResult<std::optional<OperationRecord>> OperationRegistry::find_operation(std::string_view id) const {
  // Looking up through the full listing returns live values with rate and ETA, at the cost of one
  // listing query plus the row loads.
  auto list = list_operations(std::nullopt);
  if (!list) return std::unexpected(list.error());
  for (auto& record : *list) {
    if (record.id == id) return std::optional<OperationRecord>(std::move(record));
  }
  return std::optional<OperationRecord>();
}

// Covers live operations only, with no database access; ordered_json keeps the keys in insertion
// order, and total is null when unknown.
nlohmann::ordered_json OperationRegistry::folder_operations_json(std::string_view folder_id) const {
  auto operations = nlohmann::ordered_json::array();
  std::lock_guard lock(live_mutex_);
  for (const auto& [id, entry] : live_) {
    const OperationRecord& r = entry.record;
    if (!r.folder_id || *r.folder_id != folder_id) continue;
    nlohmann::ordered_json item;
    item["done"] = r.done;
    item["kind"] = r.kind;
    item["phase"] = r.phase;
    item["state"] = operation_state_word(r.state);
    item["total"] = r.total ? nlohmann::ordered_json(*r.total) : nlohmann::ordered_json(nullptr);
    operations.push_back(std::move(item));
  }
  nlohmann::ordered_json activity;
  activity["operations"] = std::move(operations);
  return activity;
}

void OperationRegistry::set_cancel_hook(std::string_view id, std::function<void()> hook) {
  std::function<void()> released;  // the earlier hook is let go outside the lock
  std::lock_guard lock(live_mutex_);
  auto found = live_.find(id);
  // With no live entry for the id, the new hook is never stored or run.
  if (found == live_.end()) return;
  released = std::exchange(found->second.cancel_hook, std::move(hook));
}

bool OperationRegistry::recently_cancelled(std::string_view kind, const std::optional<std::string>& folder_id,
                                           std::chrono::steady_clock::duration window) const {
  std::lock_guard lock(cancellations_mutex_);
  auto found = recent_cancellations_.find(CancelKey(std::string(kind), folder_id));
  if (found == recent_cancellations_.end()) return false;
  const SteadyTime now = steady_now();
  // A cancel stamp later than now also counts as recent; stamps are never removed here, so the
  // newest cancel per kind and folder is the one compared against the window.
  return found->second > now || now - found->second < window;
}

std::vector<std::string> OperationRegistry::paused_operation_ids(std::string_view folder_id,
                                                                 std::string_view reason) const {
  std::vector<std::string> ids;
  std::lock_guard lock(live_mutex_);
  for (const auto& [id, entry] : live_) {
    const OperationRecord& r = entry.record;
    // Operations without a folder never match, and only user or caller-set reasons equal to
    // `reason` are returned.
    if (r.folder_id && *r.folder_id == folder_id && r.state == OperationState::Paused && r.pause_reason &&
        *r.pause_reason == reason) {
      ids.push_back(id);
    }
  }
  return ids;
}

bool OperationRegistry::is_live(std::string_view id) const {
  std::lock_guard lock(live_mutex_);
  return live_.contains(id);
}

std::shared_ptr<OperationRegistry> make_operation_registry(const AgentStore& store, bool global_pause) {
  auto registry = std::make_shared<OperationRegistry>(store, global_pause);
  (void)store.shared->set_operations(registry);  // one registry per process: a second keeps the first view
  return registry;
}

AgentResult<void> prepare_operations_at_start(const AgentStore& store) {
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<void> {
    const std::int64_t now = store.now_secs();
    // At start no work is live, so rows left queued, running or cancelling are marked interrupted;
    // paused and interrupted rows are kept as they are.
    if (auto marked = catalog::run_cached(db,
                                          "UPDATE agent_operation SET state = 'interrupted', updated_at = ?1 "
                                          "WHERE state IN ('queued', 'running', 'cancelling')",
                                          now);
        !marked) {
      return fail(marked.error());
    }
    // Only rows in one of the four final states with a finish time older than now - 604800 are
    // deleted.
    return from_catalog(catalog::run_cached(db,
                                            "DELETE FROM agent_operation WHERE state IN ('cancelled', 'done', "
                                            "'failed', 'superseded') AND finished_at IS NOT NULL AND finished_at < ?1",
                                            now - kFinishedRowLifetimeSecs));
  });
}

namespace {

class RegistryReconcileOperations final : public catalog::ReconcileOperations {
 public:
  explicit RegistryReconcileOperations(std::shared_ptr<OperationRegistry> registry) : registry_(std::move(registry)) {}

  std::shared_ptr<catalog::ReconcileOperation> begin_operation(std::string_view kind, std::string_view folder,
                                                               std::string_view unit,
                                                               std::string_view trigger) override {
    // Note the order: the registry takes trigger before unit. The folder becomes an engaged
    // optional, so even an empty folder string counts as a folder id.
    auto began = registry_->begin_operation(kind, std::string(folder), trigger, unit);
    if (!began) return nullptr;  // the reconcile then runs without a visible operation
    return std::make_shared<OperationHandle>(std::move(began->handle));
  }

 private:
  std::shared_ptr<OperationRegistry> registry_;
};

}  // namespace

std::shared_ptr<catalog::ReconcileOperations> reconcile_operations(std::shared_ptr<OperationRegistry> registry) {
  return std::make_shared<RegistryReconcileOperations>(std::move(registry));
}

void RegistrySlot::put(std::shared_ptr<OperationRegistry> registry) {
  std::lock_guard lock(mutex_);
  registry_ = std::move(registry);
}

std::shared_ptr<OperationRegistry> RegistrySlot::get() const {
  std::lock_guard lock(mutex_);
  return registry_;
}

std::shared_ptr<OperationRegistry> registry_handle(const RegistrySlot& slot) {
  // The stored registry is returned only while state reads zero; otherwise the result is nullptr
  // and the mutex is not taken.
  if (slot.state.load() != 0) return nullptr;
  return slot.get();
}

}  // namespace morvane::agent
