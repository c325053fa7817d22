// The agent's scan driver state: the live status of every folder's scan,
// the queue (one worker and one heartbeat per queued scan, one scan running
// at a time through a fair single slot), cancellation, and the requests
// that the next run of a folder carries out.
//
// A Scanner is a handle; copies share everything. Every map has its own
// mutex and no map lock is held while another is taken, except that the
// enqueue lock is held around a whole enqueue and the request maps share
// one mutex, so a run takes its work and its refresh entries in one step.
// Database writes happen after the map locks are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/operations/operation_registry.h"
#include "morvane/agent/operations/resume_operations.h"
#include "morvane/agent/scan/catalog_change_signal.h"
#include "morvane/agent/scan/scan_slot.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/process/env.h"
#include "morvane/catalog/scan_control/in_flight_files.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/sources/processing_reset.h"

namespace morvane::agent {

// The four scan stages, one flag each.
struct StageSet {
  bool metadata = false;
  bool hashes = false;
  bool fingerprints = false;
  bool thumbnails = false;

  static constexpr StageSet all() { return StageSet{true, true, true, true}; }
  bool any() const { return metadata || hashes || fingerprints || thumbnails; }
  StageSet& operator|=(const StageSet& other);
  friend bool operator==(const StageSet&, const StageSet&) = default;
};

// Stored results to discard before a run, widened flag by flag.
catalog::ProcessingReset& merge_reset(catalog::ProcessingReset& into, const catalog::ProcessingReset& other);
bool any_reset(const catalog::ProcessingReset& reset);

struct ScanStatus {
  std::string folder_id;
  std::string phase = "idle";
  std::string message;
  std::string details_json;
  std::uint64_t found = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const ScanStatus&, const ScanStatus&) = default;
};

// A status with empty texts and zero counters.
ScanStatus scan_status(std::string folder_id, std::string phase = "idle", std::string message = {});

// "idle", "done", "failed" and "cancelled"; every other phase is active.
bool is_finished_phase(std::string_view phase);

// One queued scan's cancel flag and its wake-up. The flag is the one the
// `activities` entry holds and the run receives.
class ScanControl {
 public:
  ScanControl() : cancelled(catalog::make_cancel_flag()) {}
  const catalog::CancelFlag cancelled;

  // Calls every listener registered so far, once each.
  void raise_wakeup();
  // A one-shot listener for the next raise; answers an id for drop_listener.
  std::uint64_t on_wakeup(std::function<void()> listener);
  void drop_listener(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

struct ScanActivity {
  catalog::CancelFlag cancel;
  std::shared_ptr<catalog::InFlightFiles> in_flight;
};

// Points where tests watch or hold a run; empty in the agent.
struct ScanHooks {
  // On the run's thread, right after it took its requests and noted the
  // folder's receipts, before it waits for the catalogue.
  std::function<void(std::string_view folder_id)> after_take;
};

// What scan requests left for a folder's next run, and the receipts they
// belong to. `recorded` holds the receipts whose requests are merged into
// the maps; `arriving` counts request copies between storing their receipt
// and recording their request; `noted` is what the folder's latest run took
// on (it completes exactly those).
struct ScanRequests {
  std::map<std::string, StageSet, std::less<>> work;
  std::map<std::string, catalog::ProcessingReset, std::less<>> refresh;
  std::map<std::string, std::string, std::less<>> retry;
  std::map<std::string, std::set<std::string>, std::less<>> recorded;
  std::map<std::string, std::multiset<std::string>, std::less<>> arriving;
  std::map<std::string, std::set<std::string>, std::less<>> noted;
};

struct ScannerState {
  ScannerState(AgentStore store_in, std::shared_ptr<OperationRegistry> registry_in, base::Executor& executor_in)
      : store(std::move(store_in)), registry(std::move(registry_in)), executor(&executor_in) {}

  AgentStore store;
  std::shared_ptr<OperationRegistry> registry;
  base::Executor* executor;  // outlives the scanner
  std::shared_ptr<CatalogChangeSignal> catalog_changed = std::make_shared<CatalogChangeSignal>();
  catalog::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
  ScanHooks hooks;

  std::mutex enqueue_lock;
  FairSlot scan_slot;

  mutable std::mutex statuses_mutex;
  std::map<std::string, ScanStatus, std::less<>> statuses;

  std::mutex controls_mutex;
  std::map<std::string, std::shared_ptr<ScanControl>, std::less<>> controls;

  std::mutex cancel_requested_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> cancel_requested_at;

  std::mutex requests_mutex;
  ScanRequests requests;

  std::mutex activities_mutex;
  std::map<std::string, ScanActivity, std::less<>> activities;

  mutable std::mutex operations_mutex;
  std::map<std::string, OperationHandle, std::less<>> operations;

  std::mutex last_cancelled_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_cancelled;

  std::mutex changes_mutex;
  std::set<std::string, std::less<>> changes_requested;
  std::set<std::string, std::less<>> changes_running;
};

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<ScannerState> state) : state_(std::move(state)) {}
  ScannerState& state() const { return *state_; }
  const AgentStore& store() const { return state_->store; }
  OperationRegistry& registry() const { return *state_->registry; }
  CatalogChangeSignal& catalog_changed() const { return *state_->catalog_changed; }
  const std::shared_ptr<ScannerState>& shared() const { return state_; }

 private:
  std::shared_ptr<ScannerState> state_;
};

struct ScannerOptions {
  const base::EnvLookup* env = nullptr;  // the process's when null
  ScanHooks hooks;
};

// Built once at start-up, after the agent state is open: reads the
// processing settings (unreadable ones count as all off), sets the
// process-wide timing and fast-mode switches, and cleans the operations
// record (unfinished rows become interrupted, finished ones older than a
// week go). A failed clean-up fails start-up with "open the record of the
// agent's operations". `executor` must outlive the scanner.
AgentResult<Scanner> open_scanner(const AgentStore& store, base::Executor& executor, ScannerOptions options = {});

// Queues a scan of the folder unless its scan is queued or running; takes
// the enqueue lock itself. True when queued.
bool queue_scan(const Scanner& scanner, std::string_view folder_id, std::string_view trigger);
// The same under the caller's enqueue lock (or none).
bool enqueue_scan(const Scanner& scanner, std::string_view folder_id, std::string_view trigger);
// Merges `stages` into the folder's next run and queues it when the folder
// is idle; true when this call queued it.
bool request_scan(const Scanner& scanner, std::string_view folder_id, StageSet stages);
// The folder's next run first clears the failure marks of one file (its
// uuid) or of every failed and skipped file (the empty text).
void request_scan_retry(const Scanner& scanner, std::string_view folder_id, std::string selection);
// The folder's next run is a processing pass without a listing.
void request_changes_pass(const Scanner& scanner, std::string_view folder_id);

// Through the folder's operation when it has one (its cancel hook reaches
// the scan), else directly. True when a queued or running scan was reached.
bool cancel_scan(const Scanner& scanner, std::string_view folder_id);
// Raises the scan's cancel flag and wakes its worker; false when the folder
// has no current scan.
bool request_scan_cancellation(const Scanner& scanner, std::string_view folder_id);

// Asks the folder's current scan to skip the file in work with exactly this
// path text; false when no such file is in work.
bool skip_scan_file(const Scanner& scanner, std::string_view folder_id, std::string_view path);
// The same for the file in work with this catalogue uuid.
bool skip_scan_file_by_uuid(const Scanner& scanner, std::string_view folder_id, std::string_view uuid);

// A copy of the folder's status; "idle" with zero counters when it has none.
ScanStatus get_scan_status(const Scanner& scanner, std::string_view folder_id);
// The folder's live operation's pause gate, else the agent-wide flag.
catalog::PauseFlag scan_pause_gate(const Scanner& scanner, std::string_view folder_id);
// When the folder's last scan ended cancelled, if it did since start.
std::optional<std::chrono::steady_clock::time_point> last_cancelled_at(const Scanner& scanner,
                                                                       std::string_view folder_id);
// Whether processing is paused agent-wide; also passed to the registry.
void set_processing_paused(const Scanner& scanner, bool paused);

// The scanner as start-up's resume sees it.
class ScannerQueue final : public ScanQueue {
 public:
  explicit ScannerQueue(Scanner scanner) : scanner_(std::move(scanner)) {}
  bool queue_scan(std::string_view folder_id, std::string_view trigger) override;

 private:
  Scanner scanner_;
};

// Start-up: a scan for every folder that still has pending receipts
// (trigger "pending_request"). A request's refresh set lived only in memory:
// such a receipt is served by a plain scan. Answers how many were queued.
AgentResult<std::size_t> queue_pending_requests(const Scanner& scanner);

// Parses `text` as a JSON object; empty or unreadable text (or another
// JSON value) gives an empty object.
nlohmann::json parse_details(std::string_view text);

}  // namespace morvane::agent
