/*
 * Entry points of the scanner. It opens the scanner from stored settings, and it queues scans with
 * all their per-folder bookkeeping: status, operation record, cancel control, in-flight files,
 * heartbeat and persisted state, set up before the worker starts. It also records requested work
 * and retries, and serves cancelling, file skipping and status reads. Per-folder state lives in
 * maps inside ScannerState, each map behind its own mutex. ScanControl pairs a folder's cancel
 * flag with one-shot wake-up listeners that waiting workers use.
 */
#include "morvane/agent/scan/scanner.h"

#include <fmt/format.h>

#include <utility>

#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scan_heartbeat.h"
#include "morvane/agent/scan/scan_worker.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::agent {

// Flags combine by OR, so a stage once requested stays set when more requests merge in.
StageSet& StageSet::operator|=(const StageSet& other) {
  metadata = metadata || other.metadata;
  hashes = hashes || other.hashes;
  fingerprints = fingerprints || other.fingerprints;
  thumbnails = thumbnails || other.thumbnails;
  return *this;
}

catalog::ProcessingReset& merge_reset(catalog::ProcessingReset& into, const catalog::ProcessingReset& other) {
  into.metadata = into.metadata || other.metadata;
  into.hashes = into.hashes || other.hashes;
  into.fingerprints = into.fingerprints || other.fingerprints;
  into.thumbnails = into.thumbnails || other.thumbnails;
  return into;
}

bool any_reset(const catalog::ProcessingReset& reset) {
  return reset.metadata || reset.hashes || reset.fingerprints || reset.thumbnails;
}

ScanStatus scan_status(std::string folder_id, std::string phase, std::string message) {
  ScanStatus status;
  status.folder_id = std::move(folder_id);
  status.phase = std::move(phase);
  status.message = std::move(message);
  return status;
}

// Phases in which no scan is active for the folder; enqueue_scan starts a new scan only then, or
// when the folder has no status yet.
bool is_finished_phase(std::string_view phase) {
  return phase == "idle" || phase == "done" || phase == "failed" || phase == "cancelled";
}

// Empty, malformed or non-object text all yield an empty object, so callers can add keys without
// checking.
nlohmann::json parse_details(std::string_view text) {
  if (text.empty()) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// The map is swapped out under the lock, so each registered listener runs at most once per
// registration. Listeners run outside the lock and may register again.
void ScanControl::raise_wakeup() {
  std::map<std::uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
  }
  for (auto& [id, listener] : listeners) {
    if (listener) listener();
  }
}

std::uint64_t ScanControl::on_wakeup(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// released is declared before the lock, so the dropped function is destroyed after the mutex is
// let go. An unknown or already-fired id is a no-op.
void ScanControl::drop_listener(std::uint64_t id) {
  std::function<void()> released;  // let go outside the lock
  std::lock_guard lock(mutex_);
  if (auto found = listeners_.find(id); found != listeners_.end()) {
    released = std::move(found->second);
    listeners_.erase(found);
  }
}

AgentResult<Scanner> open_scanner(const AgentStore& store, base::Executor& executor, ScannerOptions options) {
  const base::EnvLookup& env = options.env ? *options.env : base::process_env();
  // Unreadable settings leave every switch off; the scanner still starts.
  const ProcessingSettings settings = load_processing_settings(store.agent_path).value_or(ProcessingSettings{});
  catalog::set_scan_timing_enabled(catalog::scan_timing_wanted(settings.timing_logs, env));
  catalog::set_fast_mode(settings.fast_mode);

  // A failure to prepare the operations record stops opening; no scanner is returned.
  if (auto cleaned = prepare_operations_at_start(store); !cleaned) {
    return fail(std::move(cleaned.error()).wrap("open the record of the agent's operations"));
  }
  // The registry and the scanner-wide paused flag both start from the same stored setting.
  auto registry = make_operation_registry(store, settings.processing_paused);
  auto state = std::make_shared<ScannerState>(store, std::move(registry), executor);
  state->paused->store(settings.processing_paused);
  state->hooks = std::move(options.hooks);
  return Scanner(std::move(state));
}

namespace {

// A failed write is logged rather than returned, so the scan is queued anyway.
void persist_queued(const Scanner& scanner, std::string_view folder_id) {
  ScanStateUpdate update;
  update.folder_id = std::string(folder_id);
  update.phase = "queued";
  if (auto written = update_folder_scan_state(scanner.store(), update); !written) {
    log_event(scanner.store().events(), "warn", "scan_state_persist_failed",
              {{"folder_id", folder_id}, {"phase", "queued"}, {"cause", written.error().full_text()}});
  }
}

}  // namespace

// Returns false while a scan for the folder is unfinished. The phase check and the "queued" write
// share one lock, so two concurrent calls cannot both pass. This function takes no enqueue_lock;
// queue_scan does.
bool enqueue_scan(const Scanner& scanner, std::string_view folder_id, std::string_view trigger) {
  ScannerState& s = scanner.state();
  const std::string folder(folder_id);
  {
    std::lock_guard lock(s.statuses_mutex);
    if (auto found = s.statuses.find(folder); found != s.statuses.end() && !is_finished_phase(found->second.phase)) {
      return false;
    }
    s.statuses[folder] = scan_status(folder, "queued");
  }
  auto control = std::make_shared<ScanControl>();
  auto in_flight = std::make_shared<catalog::InFlightFiles>();

  // When the operation record fails, the scan runs without a cancel hook or an operations entry.
  // scan_pause_gate then uses the scanner-wide flag, and cancel_scan goes straight to
  // request_scan_cancellation.
  auto began = s.registry->begin_operation("scan", folder, trigger, "files");
  if (began) {
    // A weak pointer keeps the hook from holding the scanner state alive.
    std::weak_ptr<ScannerState> weak = scanner.shared();
    s.registry->set_cancel_hook(began->handle.id(), [weak, folder] {
      if (auto alive = weak.lock()) (void)request_scan_cancellation(Scanner(std::move(alive)), folder);
    });
    std::lock_guard lock(s.operations_mutex);
    s.operations.insert_or_assign(folder, began->handle);
  } else {
    log_event(s.store.events(), "warn", "operation_record_failed",
              {{"folder_id", folder}, {"cause", began.error().full_text()}});
  }
  {
    std::lock_guard lock(s.activities_mutex);
    s.activities.insert_or_assign(folder, ScanActivity{control->cancelled, in_flight});
  }
  start_scan_heartbeat(scanner, folder, control->cancelled, in_flight);
  {
    std::lock_guard lock(s.controls_mutex);
    s.controls.insert_or_assign(folder, control);
  }
  persist_queued(scanner, folder);
  log_event(s.store.events(), "info", "scan_queued", {{"folder_id", folder}, {"reason", trigger}});
  // Started last, once every map is filled, because the worker may take the slot and run at once.
  start_scan_worker(scanner, folder, std::move(control));
  return true;
}

bool queue_scan(const Scanner& scanner, std::string_view folder_id, std::string_view trigger) {
  std::lock_guard lock(scanner.state().enqueue_lock);
  return enqueue_scan(scanner, folder_id, trigger);
}

bool request_scan(const Scanner& scanner, std::string_view folder_id, StageSet stages) {
  {
    ScannerState& s = scanner.state();
    std::lock_guard lock(s.requests_mutex);
    // The stages are merged into the folder's pending work even when enqueue_scan then returns
    // false.
    s.requests.work[std::string(folder_id)] |= stages;
  }
  return enqueue_scan(scanner, folder_id, "requested");
}

// Only records the selection; nothing is queued. A later call for the same folder replaces it.
void request_scan_retry(const Scanner& scanner, std::string_view folder_id, std::string selection) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.requests_mutex);
  s.requests.retry.insert_or_assign(std::string(folder_id), std::move(selection));
}

void request_changes_pass(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.changes_mutex);
  s.changes_requested.insert(std::string(folder_id));
}

bool request_scan_cancellation(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::shared_ptr<ScanControl> control;
  {
    std::lock_guard lock(s.controls_mutex);
    auto found = s.controls.find(folder_id);
    // No control means no scan was queued for the folder, or its state is already forgotten.
    if (found == s.controls.end()) return false;
    control = found->second;
  }
  // The request's time is recorded before the run can see its flag: a
  // queued scan may end as cancelled at once, and its end reads that time.
  bool already = false;
  {
    std::lock_guard lock(s.cancel_requested_mutex);
    // exchange lets only the first request store a time; repeated requests keep the first time.
    already = control->cancelled->exchange(true);
    if (!already) s.cancel_requested_at.insert_or_assign(std::string(folder_id), s.store.steady_clock().now());
  }
  // Wakes a worker waiting on the pause gate or the slot so it sees the cancel.
  control->raise_wakeup();
  const ScanStatus status = get_scan_status(scanner, folder_id);
  log_event(s.store.events(), "info", "scan_cancellation_requested",
            {{"folder_id", folder_id},
             {"first_request", !already},
             {"phase", status.phase},
             {"done", status.done},
             {"total", status.total}});
  std::lock_guard lock(s.statuses_mutex);
  if (auto found = s.statuses.find(folder_id); found != s.statuses.end()) {
    found->second.message = "cancellation requested";
    // Unreadable details are replaced by an object holding only the cancellation flag.
    auto details = parse_details(found->second.details_json);
    details["cancellationRequested"] = true;
    found->second.details_json = details.dump();
  }
  return true;
}

bool cancel_scan(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::optional<std::string> operation_id;
  {
    std::lock_guard lock(s.operations_mutex);
    if (auto found = s.operations.find(folder_id); found != s.operations.end()) operation_id = found->second.id();
  }
  // With an operation record, the cancel goes through the registry, whose cancel hook from
  // enqueue_scan calls request_scan_cancellation. The result is true only if the registry accepted
  // it and a control existed before the call.
  if (!operation_id) return request_scan_cancellation(scanner, folder_id);
  bool had_control = false;
  {
    std::lock_guard lock(s.controls_mutex);
    had_control = s.controls.contains(folder_id);
  }
  if (!s.registry->control_operation(*operation_id, OperationAction::Cancel)) return false;
  return had_control;
}

namespace {

// The files in work of the folder's current scan; none without one.
std::shared_ptr<catalog::InFlightFiles> files_in_work(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.activities_mutex);
  if (auto found = s.activities.find(folder_id); found != s.activities.end()) return found->second.in_flight;
  return nullptr;
}

}  // namespace

bool skip_scan_file(const Scanner& scanner, std::string_view folder_id, std::string_view path) {
  auto files = files_in_work(scanner, folder_id);
  // False when the folder has no scan in work or the skip request is refused.
  return files && catalog::request_skip_in_flight_file(*files, path);
}

bool skip_scan_file_by_uuid(const Scanner& scanner, std::string_view folder_id, std::string_view uuid) {
  auto files = files_in_work(scanner, folder_id);
  return files && catalog::request_skip_in_flight_file_by_uuid(*files, uuid);
}

ScanStatus get_scan_status(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.statuses_mutex);
  if (auto found = s.statuses.find(folder_id); found != s.statuses.end()) return found->second;
  return scan_status(std::string(folder_id));
}

// The operation's own gate when one is recorded, otherwise the scanner-wide paused flag.
catalog::PauseFlag scan_pause_gate(const Scanner& scanner, std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.operations_mutex);
  if (auto found = s.operations.find(folder_id); found != s.operations.end()) return found->second.pause_gate();
  return s.paused;
}

std::optional<std::chrono::steady_clock::time_point> last_cancelled_at(const Scanner& scanner,
                                                                       std::string_view folder_id) {
  ScannerState& s = scanner.state();
  std::lock_guard lock(s.last_cancelled_mutex);
  if (auto found = s.last_cancelled.find(folder_id); found != s.last_cancelled.end()) return found->second;
  return std::nullopt;
}

// Sets both the flag used by scans without an operation record and the registry's paused
// operations.
void set_processing_paused(const Scanner& scanner, bool paused) {
  scanner.state().paused->store(paused);
  scanner.registry().set_operations_paused(paused);
}

bool ScannerQueue::queue_scan(std::string_view folder_id, std::string_view trigger) {
  return agent::queue_scan(scanner_, folder_id, trigger);
}

// Counts only newly queued folders; folders whose scan is still unfinished are skipped. A listing
// failure is returned as the error.
AgentResult<std::size_t> queue_pending_requests(const Scanner& scanner) {
  auto folders = list_folders_with_pending_receipts(scanner.store().agent_path);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::size_t queued = 0;
  for (const auto& folder : *folders) {
    if (queue_scan(scanner, folder, "pending_request")) ++queued;
  }
  return queued;
}

}  // namespace morvane::agent
