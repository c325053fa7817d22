// The folder scan: availability and volume checks, listing, planning and
// processing, the closing stages, and the summary. The phase only moves
// forward (Walking, Planning, Processing, Finishing, Done), and a set cancel
// flag is looked at after the listing, after processing, after each of the
// first two closing stages and once more at exit, where it wins over any
// error the interrupted work returned. Only the caller sets that flag: a
// failure (a catalogue write refused, a thread that could not start,
// anything thrown on the scan thread) ends the scan as Failed with its error.
#include "morvane/catalog/folder_scan/folder_scan.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "morvane/catalog/processing/closing_stages.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/listing/folder_volume_check.h"
#include "morvane/catalog/database/interrupt_watcher.h"
#include "morvane/catalog/processing/processing_plan.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::catalog {

namespace {

// Guards g_models_description, which is written by the first scan that has descriptor models and
// read by first_scan_models_description from any thread.
std::mutex g_models_mutex;
std::optional<std::string> g_models_description;

// duration_cast truncates, so a scan that takes 1.9 ms reports 1.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Holds references to the caller's database, options, cancel flag and sender, so it must not
// outlive run_folder_scan. `progress` is the running state sent to the sink, and `summary`
// collects the result that body returns.
struct FolderScan {
  Database& db;
  std::int64_t folder_id;
  const ScanOptions& options;
  const CancelFlag& cancel;
  ProgressSender& sender;
  std::chrono::steady_clock::time_point start;
  FolderScanProgress progress;
  FolderScanSummary summary;

  // An empty flag counts as not cancelled. run_folder_scan always passes a non-empty one, which is
  // why body can dereference `*cancel` directly.
  bool cancelled() const { return cancel && cancel->load(); }

  // Returns the summary as a success with `cancelled` set. run_folder_scan sees the same flag
  // afterwards and sends the Cancelled phase to the sink once more.
  FolderScanSummary wind_up_cancelled() {
    progress.phase = ScanPhase::Cancelled;
    sender.send_progress(progress);
    summary.cancelled = true;
    summary.elapsed_ms = elapsed_ms_since(start);
    return summary;
  }

  // The three closing stages report `step_done` 0, 1 and 2 out of 3; the Finished step brings it
  // to 3.
  void set_finishing_step(std::uint64_t done, std::string message) {
    progress.phase = ScanPhase::Finishing;
    progress.message = std::move(message);
    progress.step_total = 3;
    progress.step_done = done;
    sender.send_progress(progress);
  }

  // List and Skip decide by themselves. The third mode asks the catalogue whether a completed
  // listing is still waiting for its processing. If it is, the listing is skipped so that
  // processing resumes on it.
  CatalogResult<bool> listing_wanted() {
    switch (options.listing_mode) {
      case ListingMode::List: return true;
      case ListingMode::Skip: return false;
      case ListingMode::ListUnlessProcessingPending: break;
    }
    // A folder that was never listed gives NULL IS NOT NULL, which is false, so the query returns
    // 0 and the folder is listed. If last_scanned_at is set and processed_at is NULL or earlier,
    // the query returns 1.
    auto stmt = db.prepare(
        "SELECT last_scanned_at IS NOT NULL AND (processed_at IS NULL OR processed_at < last_scanned_at) "
        "FROM sources WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, folder_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // The last listing completed and its processing never finished after it.
    const bool processing_pending = *row && stmt->column_int64(0) != 0;
    return !processing_pending;
  }

  // Looks up exiftool only when metadata is enabled, and builds media settings only when a
  // thumbnail folder is set. DINO is turned on only when models were given and their dino model is
  // loaded.
  ProcessingContext processing_context(const ScanLimits& limits) const {
    ProcessingContext context;
    if (options.metadata_enabled) context.exiftool = find_exiftool(resource_root());
    if (options.thumbnail_folder) {
      MediaSettings media;
      media.thumbnail_folder = *options.thumbnail_folder;
      media.error_sink = options.item_sink;
      media.models = options.descriptor_models;
      media.thumbnail_format = options.thumbnail_format;
      media.thumbnail_quality = options.thumbnail_quality;
      media.dino_enabled = options.descriptor_models && options.descriptor_models->dino != nullptr;
      context.media_settings = std::move(media);
    }
    context.limits = limits;
    context.error_sink = options.item_sink;
    context.writer_lock = options.writer_lock;
    context.pause = options.pause;
    context.in_flight = options.in_flight;
    context.metadata_enabled = options.metadata_enabled;
    context.hashes_enabled = options.hashes_enabled;
    context.fingerprints_enabled = options.fingerprints_enabled;
    context.thumbnails_enabled = options.thumbnails_enabled;
    return context;
  }

  CatalogResult<FolderScanSummary> body() {
    // Only the first scan in the process that has models sets the description. Later scans with
    // other models leave it as it is.
    if (options.descriptor_models) {
      std::lock_guard lock(g_models_mutex);
      if (!g_models_description) g_models_description = describe_descriptor_models(*options.descriptor_models);
    }

    // Only the folder's path is needed, not its file counts.
    auto source = get_source_row(db, folder_id);
    if (!source) return std::unexpected(source.error());
    const std::filesystem::path root = source->path;
    struct stat st {};
    // A missing path, or a path that is not a directory, fails the scan before anything is listed
    // or written.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(
          CatalogError::other(fmt::format("folder is not available: {} (drive unplugged or moved?)", source->path)));
    }
    if (auto checked = check_folder_volume(db, folder_id, root); !checked) return std::unexpected(checked.error());

    progress.folder_id = folder_id;
    progress.phase = ScanPhase::Walking;
    // The first throttled progress of the listing goes out at once.
    auto last_progress = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    auto list = listing_wanted();
    if (!list) return std::unexpected(list.error());
    // Recorded so that the summary shows the listing was skipped because processing was pending or
    // the mode said Skip.
    summary.listing_skipped = !*list;
    if (*list) {
      TimingSpan walk = start_timing_span(TimingStage::Walk);
      auto walked = walk_folder(db, folder_id, root, options, *cancel, progress, last_progress, summary, sender);
      end_timing_span(walk);
      if (!walked) return std::unexpected(walked.error());
      // A walk error is returned before this check. run_folder_scan still turns it into a cancel
      // if the flag is set by then.
      if (cancelled()) return wind_up_cancelled();
    }

    progress.phase = ScanPhase::Planning;
    progress.message = "Reading the catalog and checking which files need work";
    sender.send_progress(progress);

    TimingSpan planning = start_timing_span(TimingStage::ScanPlanning);
    const ScanLimits limits = load_scan_limits(root, options.workers, options.requested_readers);
    const ProcessingContext context = processing_context(limits);
    // Errors counted during the listing stay in the total, and processing failures are added on
    // top of them.
    const std::uint64_t errors_before = progress.errors;
    ProcessingProgress on_progress = [this, errors_before](std::uint64_t done, std::uint64_t total,
                                                           const ProcessingCounters& counters) {
      // Callbacks with `planning` set keep the Planning phase and its message. The first callback
      // without it switches the scan to Processing.
      if (!counters.planning) {
        progress.phase = ScanPhase::Processing;
        progress.message.reset();
      }
      progress.step_done = done;
      progress.step_total = total;
      progress.errors = errors_before + counters.metadata_failed + engine_failure_count(counters);
      progress.hash_rows = hash_rows_of(counters);
      progress.engine = counters;
      sender.send_progress(progress);
    };
    auto counters = plan_file_work(db, folder_id, context, cancel, on_progress);
    end_timing_span(planning);
    if (!counters) return std::unexpected(counters.error());
    summary.metadata_errors = counters->metadata_failed;
    summary.thumbnail_errors = counters->thumbnails_failed;
    // The returned totals are applied once more, so progress matches the counters that
    // plan_file_work returned, not only its last callback.
    progress.errors = errors_before + counters->metadata_failed + engine_failure_count(*counters);
    progress.hash_rows = hash_rows_of(*counters);
    progress.engine = *counters;
    if (cancelled()) return wind_up_cancelled();

    set_finishing_step(0, "Linking variants of one capture (HEIC/JPEG/RAW)");
    // A failure here or in pruning is recorded as an item error and the scan goes on. Only a
    // refused final write ends the scan as Failed.
    if (auto linked = link_capture_variants(options.writer_lock, *cancel, db, folder_id); !linked) {
      record_file_error(options.item_sink, "relations", source->path, linked.error());
    }
    if (cancelled()) return wind_up_cancelled();

    set_finishing_step(1, "Pruning old location history");
    if (auto pruned = prune_location_history(options.writer_lock, *cancel, db); !pruned) {
      record_file_error(options.item_sink, "maintenance", source->path, pruned.error());
    }
    if (cancelled()) return wind_up_cancelled();

    set_finishing_step(2, "Recording the scan in the catalog");
    // The flag is not checked after this stage; run_folder_scan checks it once more at exit.
    if (auto recorded = record_folder_processed(options.writer_lock, *cancel, db, folder_id); !recorded) {
      return std::unexpected(recorded.error());
    }

    set_finishing_step(3, "Finished");
    progress.phase = ScanPhase::Done;
    progress.message.reset();
    progress.step_done = progress.step_total;
    sender.send_progress(progress);
    summary.elapsed_ms = elapsed_ms_since(start);
    summary.cancelled = false;
    return summary;
  }
};

}  // namespace

// Algorithms with a zero total are left out, so rows hold only the algorithms that had work, in
// the order of kProcessingAlgoNames.
std::vector<HashRow> hash_rows_of(const ProcessingCounters& counters) {
  std::vector<HashRow> rows;
  for (std::size_t i = 0; i < kProcessingAlgoCount; ++i) {
    const AlgoCounter& c = counters.algorithms[i];
    if (c.total == 0) continue;
    rows.push_back(HashRow{std::string(kProcessingAlgoNames[i]), c.total, c.done, c.failed});
  }
  return rows;
}

std::uint64_t engine_failure_count(const ProcessingCounters& counters) {
  return counters.fingerprints_failed + counters.unreadable + counters.thumbnails_failed;
}

std::optional<std::string> first_scan_models_description() {
  std::lock_guard lock(g_models_mutex);
  return g_models_description;
}

CatalogResult<FolderScanSummary> run_folder_scan(Database& db, std::int64_t folder_id, const ScanOptions& options,
                                                 const CancelFlag& cancel_flag, const FolderScanSink& sink) {
  // A private flag is made when the caller gives none, so the watcher and body always have a flag
  // to read.
  const CancelFlag cancel = cancel_flag ? cancel_flag : make_cancel_flag();
  ProgressSender sender(sink);
  FolderScan scan{db, folder_id, options, cancel, sender, std::chrono::steady_clock::now(), {}, {}};
  scan.progress.folder_id = folder_id;
  CatalogResult<FolderScanSummary> result;
  {
    // The scope ends before the flag is read below, so an interrupt seen by the watcher is
    // reflected in that check.
    InterruptWatcher watcher = spawn_interrupt_watcher(db, cancel);
    try {
      result = scan.body();
    } catch (const std::exception& e) {
      result = std::unexpected(CatalogError::other(fmt::format("the scan failed: {}", e.what())));
    } catch (...) {
      result = std::unexpected(CatalogError::other("the scan failed: unknown exception"));
    }
  }  // the watcher is stopped and joined here, on every path
  if (!cancel->load()) {
    if (!result) {
      // Starts from the last progress actually sent, or from the scan's own state if nothing was
      // sent yet, and relabels it Failed with the error text.
      FolderScanProgress last = sender.last().value_or(scan.progress);
      last.phase = ScanPhase::Failed;
      last.message = result.error().to_string();
      try {
        if (sink) sink(last);
      } catch (...) {
        // The error is returned either way.
      }
    }
    return result;
  }
  // A cancel wins: an error caused by the interruption is not the outcome.
  FolderScanProgress last = sender.last().value_or(scan.progress);
  last.phase = ScanPhase::Cancelled;
  try {
    if (sink) sink(last);
  } catch (...) {
    // A cancelled scan stays cancelled.
  }
  // A body that finished keeps its counts and is marked cancelled. A failed body is replaced by an
  // empty summary whose only set field is `cancelled`, with `elapsed_ms` left at zero.
  if (result) {
    result->cancelled = true;
    return result;
  }
  FolderScanSummary cancelled;
  cancelled.cancelled = true;
  return cancelled;
}

}  // namespace morvane::catalog
