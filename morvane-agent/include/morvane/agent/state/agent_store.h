// The agent's shared handle on its data directory, and the ways agent code
// opens its two databases.
//
// An AgentStore is built once per start by open_agent_state and copied into
// every subsystem. Copies share everything but the three paths: the two
// writer locks, the kept-open agent.sqlite connection, the mesh wake-up
// signal, the folder-summary bookkeeping, the operations slot, the event log
// and the clocks.
//
// Every reader and writer opens its own connection for its operation and
// closes it when done; writers take their database's writer lock first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/base/time/clock.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::agent {

// Raised when a peer agent announces new data; the mesh loop waits on it
// beside its timer. Raising twice before a wait counts once.
class WakeSignal {
 public:
  void raise();
  // True when raised (the signal is then cleared), false on time-out.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// What the folder summary reads from the operations registry: the folder's
// activity object {"operations":[...]} built under the registry's lock.
class OperationsView {
 public:
  virtual ~OperationsView() = default;
  virtual nlohmann::ordered_json folder_activity(std::string_view folder_id) const = 0;
};

// The clocks every stamp and throttle of the store reads; tests pass manual
// ones. Both must outlive every copy of the store.
struct StoreClocks {
  const base::WallClock* wall = &base::system_wall_clock();
  const base::Clock* steady = &base::steady_clock();
};

// The parts every copy of a store shares.
struct AgentStoreShared {
  std::mutex connection_mutex;
  std::optional<catalog::Database> agent_connection;  // guarded by connection_mutex

  WakeSignal mesh_wakeup;

  // Folder-summary bookkeeping, under summary_mutex: when each folder's
  // summary was last written, and folders whose last forced write found the
  // catalogue writer busy (their next write is never thinned out).
  std::mutex summary_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> summary_written_at;
  std::set<std::string, std::less<>> summary_dirty;

  StoreClocks clocks;
  std::shared_ptr<EventLog> events;

  // Set once when the scan driver is built; never replaced.
  bool set_operations(std::shared_ptr<const OperationsView> view);
  std::shared_ptr<const OperationsView> operations() const;

 private:
  mutable std::mutex operations_mutex_;
  std::shared_ptr<const OperationsView> operations_;
};

struct AgentStore {
  std::filesystem::path data_dir;
  std::filesystem::path catalog_path;  // <data_dir>/catalog.sqlite
  std::filesystem::path agent_path;    // <data_dir>/agent.sqlite
  std::shared_ptr<catalog::WriterLock> catalog_lock;
  std::shared_ptr<catalog::WriterLock> agent_lock;
  std::shared_ptr<AgentStoreShared> shared;

  // Whole Unix seconds from the store's wall clock (0 before 1970).
  std::int64_t now_secs() const { return base::unix_secs_of(*shared->clocks.wall); }
  const base::Clock& steady_clock() const { return *shared->clocks.steady; }
  const EventLog& events() const { return *shared->events; }
};

// A store on `data_dir` with its paths, fresh locks (lock files created
// with mode 0600) and shared parts; opens no database. open_agent_state is
// how the agent gets one.
AgentResult<AgentStore> make_agent_store(const std::filesystem::path& data_dir, StoreClocks clocks = {});

// agent.sqlite read-write (created when missing, busy timeout 10000 ms,
// foreign keys on) with synchronous NORMAL; the journal mode stays as
// open_agent_state set it.
AgentResult<catalog::Database> open_agent_db(const std::filesystem::path& agent_path);
// catalog.sqlite read-write, nothing more.
AgentResult<catalog::Database> open_catalog_db(const std::filesystem::path& catalog_path);
// An existing catalogue file, read-only.
AgentResult<catalog::Database> open_catalog_read_only(const std::filesystem::path& catalog_path);

// The blocking writer locks; failures read "lock the agent database writer"
// and "lock the catalog database writer" over the system error.
AgentResult<catalog::WriterGuard> lock_agent_writer(const AgentStore& store);
AgentResult<catalog::WriterGuard> lock_catalog_writer(const AgentStore& store);

// Runs `write` (a callable taking catalog::Database& and answering an
// AgentResult) on a connection of its own to agent.sqlite, opened after the
// agent writer lock is taken and closed before it is released.
template <class Write>
auto write_agent_db(const AgentStore& store, Write write) -> std::invoke_result_t<Write, catalog::Database&> {
  auto guard = lock_agent_writer(store);
  if (!guard) return std::unexpected(guard.error());
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(db.error());
  return write(*db);
}

}  // namespace morvane::agent
