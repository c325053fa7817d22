/*
 * Builds the AgentStore that agent operations take. It holds the two database paths under the data
 * directory, an owner-only writer lock file for each database, and shared state carrying the
 * clocks and event log. Helpers open either database and take either writer lock, turning
 * catalogue errors into agent errors. WakeSignal and the operations view guard their state with
 * their own mutexes.
 */
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

// The flag is set under the mutex before notifying, so a raise that comes before any waiter is
// kept for the next wait_for.
void WakeSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false on timeout. On a wake it clears the flag, so several raises before one wait
  // count as a single wake.
  if (!cv_.wait_for(lock, timeout, [&] { return raised_; })) return false;
  raised_ = false;
  return true;
}

// The first view wins; later calls return false and leave the stored view in place.
bool AgentStoreShared::set_operations(std::shared_ptr<const OperationsView> view) {
  std::lock_guard lock(operations_mutex_);
  if (operations_) return false;
  operations_ = std::move(view);
  return true;
}

std::shared_ptr<const OperationsView> AgentStoreShared::operations() const {
  std::lock_guard lock(operations_mutex_);
  return operations_;
}

AgentResult<AgentStore> make_agent_store(const std::filesystem::path& data_dir, StoreClocks clocks) {
  AgentStore store;
  store.data_dir = data_dir;
  store.catalog_path = data_dir / "catalog.sqlite";
  store.agent_path = data_dir / "agent.sqlite";
  // Whoever can open a lock file can hold a read lock on it and stall every
  // writer, so only the agent's account may.
  auto catalog_lock = catalog::open_writer_lock(catalog::writer_lock_path(store.catalog_path), 0600);
  if (!catalog_lock) return fail(catalog_lock.error());
  auto agent_lock = catalog::open_writer_lock(catalog::writer_lock_path(store.agent_path), 0600);
  if (!agent_lock) return fail(agent_lock.error());
  store.catalog_lock = std::move(*catalog_lock);
  store.agent_lock = std::move(*agent_lock);
  store.shared = std::make_shared<AgentStoreShared>();
  store.shared->clocks = clocks;
  store.shared->events = open_event_log(data_dir, *clocks.wall);
  return store;
}

AgentResult<catalog::Database> open_agent_db(const std::filesystem::path& agent_path) {
  auto db = catalog::open_database(agent_path);
  if (!db) return fail(db.error());
  // synchronous=NORMAL is a per-connection setting, so every open applies it; on failure the
  // connection is closed before the error is returned.
  if (auto sync = db->execute("PRAGMA synchronous = NORMAL;"); !sync) {
    db->close();
    return fail(sync.error());
  }
  return std::move(*db);
}

AgentResult<catalog::Database> open_catalog_db(const std::filesystem::path& catalog_path) {
  return from_catalog(catalog::open_database(catalog_path));
}

AgentResult<catalog::Database> open_catalog_read_only(const std::filesystem::path& catalog_path) {
  return from_catalog(catalog::open_database_read_only(catalog_path));
}

AgentResult<catalog::WriterGuard> lock_agent_writer(const AgentStore& store) {
  auto guard = catalog::lock_writer(store.agent_lock);
  if (!guard) return fail(AgentError::from_catalog(guard.error()).wrap("lock the agent database writer"));
  return std::move(*guard);
}

AgentResult<catalog::WriterGuard> lock_catalog_writer(const AgentStore& store) {
  auto guard = catalog::lock_writer(store.catalog_lock);
  if (!guard) return fail(AgentError::from_catalog(guard.error()).wrap("lock the catalog database writer"));
  return std::move(*guard);
}

}  // namespace morvane::agent
