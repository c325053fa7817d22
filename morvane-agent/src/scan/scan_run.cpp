/*
 * Runs one scan of an agent folder and tears down afterwards. run_scan first waits out a pause,
 * then checks the folder, thumbnail directory, settings, tools and models before taking the queued
 * requests and building scan options from them. Any reset or retry is applied under the catalogue
 * writer lock; it then runs the catalogue folder scan through a ScanProgressSink, recounts,
 * completes the claimed receipts, raises catalog_changed and publishes the final "done" status.
 * Cancellation is checked between steps and ends the run as ScanRunEnd::Cancelled, not an error.
 * forget_scan_state and follow_up_needed act only while the folder's control is still the
 * caller's, so a newer scan's entries are left alone.
 */
#include "morvane/agent/scan/scan_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scan_progress.h"
#include "morvane/agent/scan/scan_requests.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/tracking/tracking_state.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/catalog/folder_scan/folder_scan.h"
#include "morvane/catalog/folder_scan/timing_report.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/listing/scan_limits.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::agent {

namespace {

using catalog::CancelFlag;

// Runs `step` under the catalogue writer lock taken by polling; none when
// the wait gave up because of the cancel flag.
template <class Step>
AgentResult<bool> with_catalog_writer(const AgentStore& store, const CancelFlag& cancel, Step step) {
  // A cancel during the wait gives an empty guard, which becomes false rather than an error.
  auto waited = catalog::lock_writer_until_cancelled(store.catalog_lock, *cancel);
  if (!waited) return fail(waited.error());
  std::optional<catalog::WriterGuard> guard = std::move(*waited);
  if (!guard) return false;
  auto done = step();
  // The guard is released before the step's result is checked, so a failing step still frees the
  // writer lock.
  catalog::release_writer_guard(guard);
  if (!done) return fail(done.error());
  return true;
}

std::int64_t epoch_ms(const AgentStore& store) { return base::unix_ms_of(*store.shared->clocks.wall); }

}  // namespace

// Only the exact value "1" enables it.
bool dinohash_env_enabled(const base::EnvLookup& env) {
  const auto value = env("MORVANE_DINOHASH");
  return value && *value == "1";
}

AgentResult<ScanRunEnd> run_scan(const Scanner& scanner, std::string_view folder_id, const CancelFlag& cancel) {
  ScannerState& s = scanner.state();
  const AgentStore& store = s.store;
  const std::string folder(folder_id);
  const auto cancelled = [&] { return cancel->load(); };

  std::shared_ptr<catalog::InFlightFiles> in_flight;
  {
    std::lock_guard lock(s.activities_mutex);
    // The in-flight list is shared with the heartbeat; it stays null when the folder has no
    // activity entry.
    if (auto found = s.activities.find(folder); found != s.activities.end()) in_flight = found->second.in_flight;
  }
  // The run's own thread works for this scan: its waits and checks see the
  // scan's cancel flag.
  auto unit = std::make_shared<catalog::InFlightFile>(folder, std::string(), 0);
  unit->set_activity("preparing");
  catalog::ScanContextScope context(catalog::ScanContext{cancel, unit});

  // Pauses are honoured before any work, and a cancel during the pause ends the run at once.
  catalog::wait_while_paused(scan_pause_gate(scanner, folder), cancel);
  if (cancelled()) return ScanRunEnd::Cancelled;

  auto agent_folder = find_agent_folder(store, folder);
  if (!agent_folder) return std::unexpected(std::move(agent_folder.error()));
  const std::int64_t source_id = agent_folder->catalog_source_id;

  const std::filesystem::path thumbnails = store.data_dir / "thumbnails";
  std::error_code ec;
  // An existing directory is not an error; only a real creation failure stops the run.
  std::filesystem::create_directories(thumbnails, ec);
  if (ec) return fail(AgentError::io(ec.value(), fmt::format("create {}: {}", thumbnails.string(), ec.message())));

  auto settings = load_processing_settings(store.agent_path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Either the processing settings or the environment can turn the dino model on.
  const bool dino = settings->dino_enabled || dinohash_env_enabled();

  auto stop_timing = std::make_shared<std::atomic<bool>>(false);
  // The reporter lives until run_scan returns and shares stop_timing.
  catalog::TimingReporterThread timing_reporter(catalog::TimingReporterContext{
      .data_dir = store.data_dir,
      .catalog_path = store.catalog_path,
      .folder_id = folder,
      .stop = stop_timing,
      .interval_secs = catalog::scan_timing_interval_secs(),
  });

  // Tools and models come before the catalogue: a run that lacks them never
  // waits for the catalogue writer.
  if (!catalog::find_exiftool(catalog::resource_root())) return fail(AgentError::other(std::string(kExifToolMissing)));
  const auto model_folders = catalog::models_dir(catalog::resource_root(), store.data_dir);
  auto models = std::make_shared<catalog::DescriptorModels>(catalog::load_descriptor_models(model_folders, dino));
  log_event(store.events(), "info", "scan_models",
            {{"folder_id", folder}, {"models", catalog::describe_descriptor_models(*models)}});
  // Missing SSCD is fatal; the loader's problems are joined with "; ", with a default when it gave
  // none.
  if (!models->sscd) {
    std::string problems;
    for (const auto& p : models->problems) problems += (problems.empty() ? "" : "; ") + p;
    if (problems.empty()) problems = "model files were not found";
    return fail(AgentError::other(fmt::format(
        "the required SSCD fingerprint model is unavailable ({}); install a complete agent bundle or set "
        "MORVANE_MODELS_DIR",
        problems)));
  }
  if (cancelled()) return ScanRunEnd::Cancelled;
  // One failure counter is shared by the item sink, the progress sink and the final status.
  auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);

  auto config = load_agent_config(store);
  if (!config) return std::unexpected(std::move(config.error()));

  bool processing_only = false;
  {
    std::lock_guard lock(s.changes_mutex);
    // A pending change request makes this a processing-only run. It moves to changes_running,
    // which forget_scan_state clears.
    if (s.changes_requested.erase(folder) > 0) {
      s.changes_running.insert(folder);
      processing_only = true;
    }
  }
  auto taken = take_scan_requests(scanner, folder, processing_only);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // The after_take hook runs right after requests are taken, before any catalogue work.
  if (s.hooks.after_take) s.hooks.after_take(folder);

  catalog::ScanOptions options = catalog::default_scan_options();
  options.descriptor_models = models;
  options.thumbnail_folder = thumbnails;
  options.thumbnail_format = config->thumbnail_format;
  options.thumbnail_quality = config->thumbnail_quality;
  options.metadata_enabled = taken->work.metadata;
  options.hashes_enabled = taken->work.hashes;
  options.fingerprints_enabled = taken->work.fingerprints;
  options.thumbnails_enabled = taken->work.thumbnails;
  // Processing-only runs skip listing, retries always list, and other runs list unless processing
  // is pending.
  options.listing_mode = processing_only ? catalog::ListingMode::Skip
                         : taken->retry  ? catalog::ListingMode::List
                                         : catalog::ListingMode::ListUnlessProcessingPending;
  options.item_sink = make_scan_item_sink(store.shared->events, folder, failures);
  options.pause = scan_pause_gate(scanner, folder);
  options.in_flight = in_flight;
  options.writer_lock = store.catalog_lock;

  auto db = open_catalog_for_scan(store, *cancel);
  if (!db) {
    // Opening can fail because of the cancel flag, so a failure after a cancel counts as a
    // cancelled run.
    if (cancelled()) return ScanRunEnd::Cancelled;
    return std::unexpected(std::move(db.error()));
  }
  if (cancelled()) return ScanRunEnd::Cancelled;

  // A reset or retry changes catalogue counts, so the folder state is recounted before the
  // baseline is read. Otherwise the sink's baseline would be stale.
  bool reset = false;
  if (any_reset(taken->refresh)) {
    auto done = with_catalog_writer(store, cancel, [&] {
      return catalog::reset_folder_processing(*db, source_id, taken->refresh, thumbnails);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // false means the cancel flag ended the wait for the writer lock.
    if (!*done) return ScanRunEnd::Cancelled;
    reset = true;
  }
  if (taken->retry) {
    auto done = with_catalog_writer(store, cancel, [&]() -> catalog::CatalogResult<void> {
      auto chosen = catalog::retry_failed_files(*db, source_id, *taken->retry);
      if (!chosen) return std::unexpected(chosen.error());
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) return ScanRunEnd::Cancelled;
    reset = true;
  }
  if (reset) {
    if (auto recount = refresh_folder_catalog_state(store, folder, cancel); !recount) {
      return std::unexpected(std::move(recount.error()));
    }
  }
  auto baseline = find_folder_catalog_state(store.agent_path, folder);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  ScanProgressSink sink(scanner, folder, failures, std::move(*baseline));

  auto summary = catalog::run_folder_scan(*db, source_id, options, cancel,
                                          [&sink](const catalog::FolderScanProgress& p) { sink(p); });
  if (!summary) return fail(summary.error());
  if (summary->cancelled) return ScanRunEnd::Cancelled;

  // Full reconcile is marked only when listing actually ran; a failure to mark it is logged, not
  // fatal.
  if (!summary->listing_skipped) {
    if (auto marked = mark_full_reconcile_done(store, source_id); !marked) {
      log_event(store.events(), "warn", "change_tracking_state_failed",
                {{"folder_id", folder}, {"cause", marked.error().full_text()}});
    }
  }
  // The recount after the scan also feeds the final status pipeline.
  auto recount = refresh_folder_catalog_state(store, folder, cancel);
  if (!recount) return std::unexpected(std::move(recount.error()));
  if (cancelled()) return ScanRunEnd::Cancelled;

  // The config is reloaded to report the catalogue version this scan produced.
  auto version = load_agent_config(store);
  if (!version) return std::unexpected(std::move(version.error()));
  // Receipts are completed before catalog_changed is raised.
  if (auto completed = complete_receipts(store, folder, taken->noted_receipts); !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  s.catalog_changed->raise();

  const std::uint64_t errors = failures->load();
  // found fills done and total alike, so the final status shows complete progress.
  ScanStatus final_status{
      .folder_id = folder,
      .phase = "done",
      .message = fmt::format("catalog version {}", version->catalog_version),
      .details_json = nlohmann::json{{"pipeline", nlohmann::json::parse(write_pipeline_json(
                                                      baseline_pipeline(*recount)))},
                                     {"etaSeconds", 0},
                                     {"etaReason", "Complete"},
                                     {"filesPerSecond", 0},
                                     {"updatedAtMs", epoch_ms(store)}}
                          .dump(),
      .found = summary->found,
      .done = summary->found,
      .total = summary->found,
      .errors = errors,
  };
  {
    std::lock_guard lock(s.statuses_mutex);
    s.statuses.insert_or_assign(folder, final_status);
  }
  // A failed write ends the run as an error, although the in-memory status already says "done".
  if (auto persisted = report_scan_phase(store, ScanPhaseReport{.folder_id = folder,
                                                                .phase = final_status.phase,
                                                                .message = final_status.message,
                                                                .found = final_status.found,
                                                                .done = final_status.done,
                                                                .total = final_status.total,
                                                                .errors = errors});
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  log_event(store.events(), "info", "scan_completed",
            {{"folder_id", folder},
             {"data_version", version->catalog_version},
             {"walk_entries", summary->walk_entries},
             {"files_seen", summary->files_seen},
             {"found", summary->found},
             {"found_bytes", summary->found_bytes},
             {"ignored_files", summary->ignored_files},
             {"links_skipped", summary->links_skipped},
             {"directories_skipped", summary->directories_skipped},
             {"walk_errors", summary->walk_errors},
             {"errors", errors},
             {"metadata_errors", summary->metadata_errors},
             {"thumbnail_errors", summary->thumbnail_errors}});
  return ScanRunEnd::Completed;
}

// The handle is taken out under the lock and finished outside it. With no operation for the
// folder, this does nothing.
void finish_scan_operation(const Scanner& scanner, std::string_view folder_id, OperationState state,
                           std::optional<std::string> error) {
  ScannerState& s = scanner.state();
  std::optional<OperationHandle> handle;
  {
    std::lock_guard lock(s.operations_mutex);
    if (auto found = s.operations.find(folder_id); found != s.operations.end()) {
      handle.emplace(std::move(found->second));
      s.operations.erase(found);
    }
  }
  if (handle) s.registry->finish_operation(*handle, state, std::move(error));
}

// Records the cancel time, finishes the operation, measures cancel latency, and fails the folder's
// pending receipts. It then marks and stores the status as cancelled and forgets the run's state.
void finish_cancelled_scan(const Scanner& scanner, std::string_view folder_id,
                           const std::shared_ptr<ScanControl>& control) {
  ScannerState& s = scanner.state();
  const std::string folder(folder_id);
  const auto now = s.store.steady_clock().now();
  {
    std::lock_guard lock(s.last_cancelled_mutex);
    s.last_cancelled.insert_or_assign(folder, now);
  }
  finish_scan_operation(scanner, folder, OperationState::Cancelled, std::nullopt);
  std::optional<std::int64_t> latency_ms;
  {
    std::lock_guard lock(s.cancel_requested_mutex);
    if (auto found = s.cancel_requested_at.find(folder); found != s.cancel_requested_at.end()) {
      // The latency is clamped to 0 when the request time is not before now.
      latency_ms = now > found->second
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second).count()
                       : 0;
      s.cancel_requested_at.erase(found);
    }
  }
  // A receipt failure is written to stderr and logged, but cancellation still completes.
  if (auto failed = fail_pending_receipts(s.store, folder, "cancelled"); !failed) {
    std::cerr << fmt::format("could not persist cancelled scan receipts for {}: {}\n", folder,
                             failed.error().full_text());
    log_event(s.store.events(), "warn", "scan_receipt_persist_failed",
              {{"folder_id", folder}, {"operation", "cancel"}});
  }
  ScanStatus copy;
  {
    std::lock_guard lock(s.statuses_mutex);
    // An existing entry keeps its counts; otherwise a fresh scan_status(folder) is used.
    auto [entry, inserted] = s.statuses.try_emplace(folder, scan_status(folder));
    entry->second.phase = "cancelled";
    entry->second.message = "scan cancelled";
    copy = entry->second;
  }
  ScanStateUpdate update;
  update.folder_id = folder;
  update.phase = copy.phase;
  update.found = static_cast<std::int64_t>(copy.found);
  update.done = static_cast<std::int64_t>(copy.done);
  update.total = static_cast<std::int64_t>(copy.total);
  update.errors = static_cast<std::int64_t>(copy.errors);
  update.message = copy.message;
  (void)update_folder_scan_state(s.store, update);
  forget_scan_state(scanner, folder, control);
  log_event(s.store.events(), "info", "scan_cancelled",
            {{"folder_id", folder},
             {"cancel_latency_ms", latency_ms ? nlohmann::json(*latency_ms) : nlohmann::json(nullptr)}});
}

void forget_scan_state(const Scanner& scanner, std::string_view folder_id,
                       const std::shared_ptr<ScanControl>& control, bool keep_requests) {
  ScannerState& s = scanner.state();
  {
    std::lock_guard lock(s.controls_mutex);
    auto found = s.controls.find(folder_id);
    // Another control means a newer scan was queued after this run published
    // its final phase: every entry is that scan's now.
    if (found == s.controls.end() || found->second != control) return;
    s.controls.erase(found);
  }
  {
    std::lock_guard lock(s.cancel_requested_mutex);
    if (auto found = s.cancel_requested_at.find(folder_id); found != s.cancel_requested_at.end()) {
      s.cancel_requested_at.erase(found);
    }
  }
  {
    std::lock_guard lock(s.changes_mutex);
    if (auto found = s.changes_running.find(folder_id); found != s.changes_running.end()) s.changes_running.erase(found);
  }
  {
    std::lock_guard lock(s.activities_mutex);
    if (auto found = s.activities.find(folder_id); found != s.activities.end()) s.activities.erase(found);
  }
  // keep_requests leaves queued stages, resets, retries and recorded ids for a follow-up run.
  if (keep_requests) return;
  std::lock_guard lock(s.requests_mutex);
  // noted and arriving are not cleared here.
  const auto erase = [&](auto& map) {
    if (auto found = map.find(folder_id); found != map.end()) map.erase(found);
  };
  erase(s.requests.work);
  erase(s.requests.refresh);
  erase(s.requests.retry);
  erase(s.requests.recorded);
}

bool follow_up_needed(const Scanner& scanner, std::string_view folder_id, const std::shared_ptr<ScanControl>& control) {
  ScannerState& s = scanner.state();
  {
    std::lock_guard lock(s.controls_mutex);
    auto found = s.controls.find(folder_id);
    // A replaced or missing control means a newer scan owns the folder, so no follow-up is needed
    // from this run.
    if (found == s.controls.end() || found->second != control) return false;
  }
  std::set<std::string> noted;
  {
    std::lock_guard lock(s.requests_mutex);
    const ScanRequests& r = s.requests;
    if (r.work.contains(folder_id) || r.refresh.contains(folder_id) || r.retry.contains(folder_id) ||
        r.recorded.contains(folder_id)) {
      return true;
    }
    if (auto found = r.noted.find(folder_id); found != r.noted.end()) noted = found->second;
  }
  auto pending = pending_receipt_ids(s.store, folder_id);
  // When the receipts cannot be read, one more scan is the safe side.
  if (!pending) return true;
  // Example: noted {a} with pending {a, b} means b came after the take, so a follow-up is needed.
  for (const auto& id : *pending) {
    if (!noted.contains(id)) return true;
  }
  return false;
}

}  // namespace morvane::agent
