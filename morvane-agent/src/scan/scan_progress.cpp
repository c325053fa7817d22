/*
 * Turns catalogue folder-scan progress reports into agent state: the in-memory ScanStatus with its
 * details JSON, throttled scan_progress events and throttled database writes. baseline_pipeline
 * converts the stored folder catalogue counts into a SourcePipeline. progress_pipeline overlays a
 * report's live counts on that baseline, by phase. ScanProgressSink is called once per report and
 * keeps the phase/message key, a counter tuple for change detection, and timestamps for its event
 * and persist throttles. make_scan_item_sink builds the per-file error callback, which shares the
 * failure counter with the sink and removes the file's path from logged causes.
 */
#include "morvane/agent/scan/scan_progress.h"

#include <algorithm>
#include <limits>

#include "morvane/agent/events/event_log.h"

namespace morvane::agent {

namespace {

using catalog::saturating_add;
using catalog::ScanPhase;

// Negative stored counts read as 0.
std::uint64_t count_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }
// Counts above the int64 maximum are clamped to it for storage.
std::int64_t stored_count(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(value);
}

// Total is at least the baseline total, and at least what was already settled plus this run's
// total. Example: base total 100, done 80, failed 5, run total 30 gives max(100, 85 + 30) = 115.
// Saturating adds keep sums from wrapping.
Stage merged_stage(const Stage& base, std::uint64_t total, std::uint64_t done, std::uint64_t failed) {
  Stage out = base;
  out.total = std::max(base.total, saturating_add(saturating_add(base.done, base.failed), total));
  out.done = saturating_add(base.done, done);
  out.failed = saturating_add(base.failed, failed);
  return out;
}

nlohmann::json counts_json(std::uint64_t total, std::uint64_t done, std::uint64_t failed) {
  return {{"total", total}, {"done", done}, {"failed", failed}};
}

nlohmann::json metadata_counts(const catalog::ProcessingCounters& c) {
  return counts_json(c.metadata_total, c.metadata_done, c.metadata_failed);
}
nlohmann::json thumbnail_counts(const catalog::ProcessingCounters& c) {
  return counts_json(c.thumbnails_total, c.thumbnails_done, c.thumbnails_failed);
}

// Done counts as a processing phase, so final reports still merge stage counts.
bool shows_processing(ScanPhase phase) {
  return phase == ScanPhase::Processing || phase == ScanPhase::Finishing || phase == ScanPhase::Done;
}

std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// Each occurrence of path is replaced, so "open /a/b failed" with path "/a/b" becomes "open
// [redacted] failed". The search resumes after the inserted marker, so replaced text is never
// rescanned. An empty path returns the text untouched; otherwise every position would match.
std::string redact_path(std::string text, std::string_view path) {
  if (path.empty()) return text;
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + kRedacted.size())) {
    text.replace(at, path.size(), kRedacted);
  }
  return text;
}

std::string_view scan_phase_text(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::Queued: return "queued";
    case ScanPhase::Walking: return "walking";
    case ScanPhase::Planning: return "planning";
    case ScanPhase::Processing: return "processing";
    case ScanPhase::Finishing:
    // Done is reported as "finishing"; run_scan publishes "done" itself when it completes.
    case ScanPhase::Done: return "finishing";
    case ScanPhase::Cancelled: return "cancelled";
    case ScanPhase::Failed: return "failed";
  }
  // Reached only by a value outside the listed enumerators.
  return "processing";
}

SourcePipeline baseline_pipeline(const FolderCatalogState& row) {
  SourcePipeline p;
  p.hashes = row.pipeline.hashes;
  p.files = count_of(row.files);
  p.photos = count_of(row.photos);
  p.videos = count_of(row.videos);
  p.bytes = count_of(row.bytes);
  p.metadata = Stage{"metadata", count_of(row.metadata_total), count_of(row.metadata_done),
                     count_of(row.metadata_failed)};
  p.thumbnails = Stage{"thumbnails", count_of(row.thumbnails_total), count_of(row.thumbnails_done),
                       count_of(row.thumbnails_failed)};
  return p;
}

SourcePipeline progress_pipeline(const SourcePipeline& baseline, const catalog::FolderScanProgress& r) {
  SourcePipeline p = baseline;
  // Walking replaces the file, photo, video and byte counts with live ones. Processing phases
  // merge stage counts and hash rows. Queued, planning, cancelled and failed return the baseline
  // unchanged.
  if (r.phase == ScanPhase::Walking) {
    p.files = r.found;
    p.photos = r.photos;
    p.videos = r.videos;
    p.bytes = r.found_bytes;
  } else if (shows_processing(r.phase)) {
    const auto& c = r.engine;
    p.metadata = merged_stage(baseline.metadata, c.metadata_total, c.metadata_done, c.metadata_failed);
    p.thumbnails = merged_stage(baseline.thumbnails, c.thumbnails_total, c.thumbnails_done, c.thumbnails_failed);
    p.hashes = catalog::merge_hash_rows(baseline.hashes, r.hash_rows);
  }
  return p;
}

catalog::FileErrorSink make_scan_item_sink(std::shared_ptr<EventLog> events, std::string folder_id,
                                           FailureCounter failures) {
  return [events = std::move(events), folder_id = std::move(folder_id),
          failures = std::move(failures)](const catalog::FileErrorEntry& item) {
    // Cache and link errors are logged as skipped warnings and do not count as failures.
    const bool skip = item.kind == "cache" || item.kind == "link";
    if (!skip) failures->fetch_add(1);
    log_event(*events, skip ? "warn" : "error", skip ? "scan_item_skipped" : "scan_item_failed",
              {{"folder_id", folder_id},
               {"stage", item.kind},
               {"path", item.path},
               {"cause", redact_path(item.message, item.path)}});
  };
}

ScanProgressSink::ScanProgressSink(Scanner scanner, std::string folder_id, FailureCounter failures,
                                   FolderCatalogState baseline)
    : scanner_(std::move(scanner)),
      folder_id_(std::move(folder_id)),
      failures_(std::move(failures)),
      baseline_(baseline_pipeline(baseline)),
      start_(scanner_.store().steady_clock().now()),
      phase_started_(start_),
      last_change_(start_),
      last_event_(start_ - std::chrono::seconds(60)),
      last_persist_(start_ - std::chrono::seconds(1)) {}

void ScanProgressSink::operator()(const catalog::FolderScanProgress& r) {
  ScannerState& s = scanner_.state();
  const auto now = s.store.steady_clock().now();
  const std::string phase(scan_phase_text(r.phase));
  const std::string message = r.message.value_or("");
  // A new message counts as a new phase step too, restarting phase_elapsed_ms.
  if (key_phase_.empty() || phase != key_phase_ || message != key_message_) {
    key_phase_ = phase;
    key_message_ = message;
    phase_started_ = now;
  }
  const SourcePipeline pipeline = progress_pipeline(baseline_, r);
  const std::uint64_t failures = failures_->load();
  {
    std::lock_guard lock(s.statuses_mutex);
    auto found = s.statuses.find(folder_id_);
    // Existing details are parsed first, so heartbeat keys survive. Pipeline, metadata, thumbnails
    // and hashes are replaced on every report.
    auto details = parse_details(found != s.statuses.end() ? found->second.details_json : std::string_view{});
    details["pipeline"] = nlohmann::json::parse(write_pipeline_json(pipeline));
    details["metadata"] = metadata_counts(r.engine);
    details["thumbnails"] = thumbnail_counts(r.engine);
    details["hashes"] = stages_to_value(r.hash_rows);
    s.statuses.insert_or_assign(folder_id_, ScanStatus{.folder_id = folder_id_,
                                                       .phase = phase,
                                                       .message = message,
                                                       .details_json = details.dump(),
                                                       .found = r.found,
                                                       .done = r.step_done,
                                                       .total = r.step_total,
                                                       .errors = failures});
  }
  const auto& c = r.engine;
  Tuple tuple{phase,
              r.found,
              r.step_done,
              r.step_total,
              c.metadata_done,
              c.metadata_failed,
              c.fingerprints_done,
              c.fingerprints_failed,
              c.thumbnails_done,
              c.thumbnails_failed};
  // Any counter change resets last_change_, which feeds unchanged_ms; an identical report leaves
  // it alone.
  if (!last_tuple_ || *last_tuple_ != tuple) {
    last_tuple_ = std::move(tuple);
    last_change_ = now;
  }
  const bool same_key = !logged_phase_.empty() && phase == logged_phase_ && message == logged_message_;
  // An event is logged on a new phase or message, and otherwise at most once every 60 seconds.
  if (!(same_key && now - last_event_ < std::chrono::seconds(60))) {
    log_event(s.store.events(), "info", "scan_progress",
              {{"folder_id", folder_id_},
               {"phase", phase},
               {"message", message},
               {"phase_elapsed_ms", ms_between(phase_started_, now)},
               {"elapsed_ms", ms_between(start_, now)},
               {"unchanged_ms", ms_between(last_change_, now)},
               {"found", r.found},
               {"done", r.step_done},
               {"total", r.step_total},
               {"errors", r.errors},
               {"stage_counts",
                {{"exif", metadata_counts(c)},
                 {"fingerprints", counts_json(c.fingerprints_total, c.fingerprints_done, c.fingerprints_failed)},
                 {"thumbnails", thumbnail_counts(c)},
                 {"hashes", stages_to_value(r.hash_rows)}}}});
    logged_phase_ = phase;
    logged_message_ = message;
    last_event_ = now;
  }
  // Storage writes are skipped within 1 s of the last one unless the phase changed; a message
  // change alone does not force a write.
  if (!persisted_phase_.empty() && phase == persisted_phase_ && now - last_persist_ < std::chrono::seconds(1)) return;
  persist(r, phase, message, pipeline);
  persisted_phase_ = phase;
  last_persist_ = now;
}

void ScanProgressSink::persist(const catalog::FolderScanProgress& r, std::string_view phase,
                               const std::string& message, const SourcePipeline& pipeline) {
  const AgentStore& store = scanner_.store();
  auto report = [&](const AgentError& error) {
    log_event(store.events(), "warn", "scan_state_persist_failed",
              {{"folder_id", folder_id_}, {"phase", phase}, {"cause", error.message()}});
  };
  // While walking, live counts go to folder_catalog_state; zero changed rows means the folder is
  // unknown. The summary is rewritten only after a successful update, and its result is ignored.
  if (r.phase == ScanPhase::Walking) {
    auto updated = write_agent_db(store, [&](catalog::Database& db) -> AgentResult<void> {
      auto done = catalog::run_cached(
          db, "UPDATE folder_catalog_state SET files=?1,photos=?2,videos=?3,bytes=?4,updated_at=?5 WHERE folder_id=?6",
          stored_count(r.found), stored_count(r.photos), stored_count(r.videos), stored_count(r.found_bytes),
          store.now_secs(), folder_id_);
      if (!done) return fail(done.error());
      if (db.changes() == 0) return fail(AgentError::not_found("unknown agent folder " + folder_id_));
      return {};
    });
    if (updated) {
      (void)write_folder_summary(store, folder_id_, false);
    } else {
      report(updated.error());
    }
  }
  ScanStateUpdate update;
  update.folder_id = folder_id_;
  update.phase = std::string(phase);
  update.found = stored_count(r.found);
  update.done = stored_count(r.step_done);
  update.total = stored_count(r.step_total);
  update.errors = stored_count(failures_->load());
  update.message = message;
  // Stage counters and the pipeline are stored only for processing phases.
  if (shows_processing(r.phase)) {
    update.metadata = StageCounters{stored_count(pipeline.metadata.total), stored_count(pipeline.metadata.done),
                                    stored_count(pipeline.metadata.failed)};
    update.thumbnails = StageCounters{stored_count(pipeline.thumbnails.total), stored_count(pipeline.thumbnails.done),
                                      stored_count(pipeline.thumbnails.failed)};
    update.pipeline = pipeline;
  }
  // Write failures are only logged as warnings; they never stop the scan.
  if (auto written = update_folder_scan_state(store, update); !written) report(written.error());
}

}  // namespace morvane::agent
