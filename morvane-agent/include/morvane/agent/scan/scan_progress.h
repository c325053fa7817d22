// The sinks a run hands the catalogue folder scan: the progress sink keeps
// the folder's live status current, builds its pipeline summary, logs
// `scan_progress` (at each phase or message change, else once a minute) and
// persists the scan state (at each phase change, else once a second); the
// item sink logs every skipped or failed file and counts the failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/folders/source_pipeline.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/processing/processing_context.h"

namespace morvane::agent {

// "queued", "walking", "planning", "processing", "finishing" (the
// catalogue's Done too: "done" is written when the run has closed),
// "cancelled", "failed".
std::string_view scan_phase_text(catalog::ScanPhase phase);

// The folder's pipeline as its stored row gives it.
SourcePipeline baseline_pipeline(const FolderCatalogState& row);

// The pipeline a progress record shows over the baseline.
SourcePipeline progress_pipeline(const SourcePipeline& baseline, const catalog::FolderScanProgress& progress);

// Every occurrence of `path` in `text` as "[redacted]"; the text unchanged
// for an empty path.
std::string redact_path(std::string text, std::string_view path);

using FailureCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Skips (stages "cache" and "link") log warn `scan_item_skipped`; anything
// else is a failure: error `scan_item_failed`, counted. The path is
// replaced by "[redacted]" in the cause. Safe from several threads.
catalog::FileErrorSink make_scan_item_sink(std::shared_ptr<EventLog> events, std::string folder_id,
                                           FailureCounter failures);

class ScanProgressSink {
 public:
  ScanProgressSink(Scanner scanner, std::string folder_id, FailureCounter failures, FolderCatalogState baseline);
  // One record at a time (the scan thread); never fails.
  void operator()(const catalog::FolderScanProgress& progress);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Tuple = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                           std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
  void persist(const catalog::FolderScanProgress& progress, std::string_view phase, const std::string& message,
               const SourcePipeline& pipeline);

  Scanner scanner_;
  std::string folder_id_;
  FailureCounter failures_;
  SourcePipeline baseline_;
  TimePoint start_;
  std::string key_phase_;
  std::string key_message_;
  TimePoint phase_started_;
  std::optional<Tuple> last_tuple_;
  TimePoint last_change_;
  std::string logged_phase_;
  std::string logged_message_;
  TimePoint last_event_;
  std::string persisted_phase_;
  TimePoint last_persist_;
};

}  // namespace morvane::agent
