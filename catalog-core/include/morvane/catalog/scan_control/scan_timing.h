// Scan timing: forty named stages, spans that time a piece of work in one
// stage, per-file collectors that add up a file's time per stage, and the
// process-wide statistics that the timing report drains once per interval.
//
// While timing is off a span only sets the current activity text of the
// thread's unit of work and records nothing. Timing never fails its callers;
// every list is bounded (50 slow spans, 500 notable files, 10 slowest files)
// and overflow is only counted. Three independent mutexes guard the slow-span
// list, the file statistics and the active file list; no operation holds two.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane/base/time/clock.h"
#include "morvane/base/process/env.h"

namespace morvane::catalog {

enum class TimingStage : std::uint8_t {
  Paused = 0,
  Walk,
  ScanPlanning,
  ScanRelations,
  ScanPruneLocations,
  ScanTouchSource,
  ReaderStat,
  ReaderBudgetWait,
  ReaderFile,
  ReaderHashStream,
  ReaderQueueSend,
  WorkerQueueWait,
  WorkerResultSend,
  MetadataSessionWait,
  MetadataExiftool,
  HashMemory,
  PictureDecode,
  PictureRawPreview,
  FingerprintPerceptual,
  FingerprintSscdCrop,
  FingerprintSscdEmbed,
  FingerprintDinoLockWait,
  FingerprintDinoInfer,
  ThumbnailWrite,
  ThumbnailEnsure,
  VideoProbe,
  VideoFrames,
  VideoDescribe,
  VideoThumbnail,
  CommitWaitResults,
  CommitGateWait,
  CommitWrite,
  CommitCheckpoint,
  CommitProgress,
  RpcGetState,
  RpcListFolders,
  RpcPullTable,
  RpcLocateFile,
  RpcAuthorize,
  UiOverview,
};

inline constexpr std::size_t kTimingStageCount = 40;
inline constexpr std::size_t kHistogramBuckets = 11;
inline constexpr std::array<std::uint64_t, 10> kHistogramBoundsMs = {10,   100,   500,   1000,  2000,
                                                                     5000, 10000, 30000, 60000, 300000};
inline constexpr std::size_t kMaxSlowSpans = 50;
inline constexpr std::size_t kMaxNotableFiles = 500;
inline constexpr std::size_t kMaxSlowestFiles = 10;

// "paused", "walk", "scan.planning", ... as written to the timing log.
std::string_view stage_name(TimingStage stage);
std::optional<TimingStage> timing_stage_from_name(std::string_view name);
// Stages in which a thread waits for another part of the engine; they never
// produce slow spans.
bool is_wait_stage(TimingStage stage);
// The bucket of a duration in whole milliseconds: the first bound above it,
// or the last bucket from 300000 ms on.
std::size_t histogram_bucket(std::uint64_t ms);

using Histogram = std::array<std::uint64_t, kHistogramBuckets>;

// The per-file timing record. One that is let go without being finished (an
// item still queued when its scan was cancelled) is closed then, with the
// outcome "cancelled", so it never stays listed as in flight.
class TimingCollector {
 public:
  TimingCollector(std::string path, std::string ext, std::int64_t size_bytes,
                  std::chrono::steady_clock::time_point start);

  const std::string path;
  const std::string ext;  // ASCII lower case, "" when the file has none
  const std::chrono::steady_clock::time_point start;
  const std::int64_t size_bytes;

  // The stage most recently opened while this collector was current.
  std::optional<TimingStage> current_stage() const;
  std::uint64_t stage_ns(TimingStage stage) const;

 private:
  friend class ScanTiming;
  std::atomic<int> current_stage_{-1};
  std::array<std::atomic<std::uint64_t>, kTimingStageCount> stage_ns_{};
  std::atomic<bool> finished_{false};
};

class ScanTiming;

// The guard of one timed piece of work. Closing it (finish_timing_span or
// end_timing_span) records it; a span that goes out of scope unclosed is
// closed then. A span opened while timing was off is inert.
class TimingSpan {
 public:
  TimingSpan() = default;
  TimingSpan(TimingSpan&& other) noexcept;
  TimingSpan& operator=(TimingSpan&& other) noexcept;
  TimingSpan(const TimingSpan&) = delete;
  TimingSpan& operator=(const TimingSpan&) = delete;
  ~TimingSpan();

  TimingStage stage() const { return stage_; }
  // Records the span now (once; later calls and the destructor do nothing).
  void finish();
  // finish(), then lets go of the collector.
  void end();
  bool recording() const { return start_.has_value(); }
  const std::shared_ptr<TimingCollector>& collector() const { return collector_; }

 private:
  friend class ScanTiming;
  ScanTiming* owner_ = nullptr;
  std::shared_ptr<TimingCollector> collector_;
  TimingStage stage_ = TimingStage::Paused;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

struct StageSnapshot {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t max_ns = 0;
  std::int64_t active = 0;
  Histogram histogram{};
};

struct SlowSpan {
  std::string path;  // "" when the span had no collector
  std::string stage;
  std::uint64_t ms = 0;
  std::int64_t size_bytes = 0;
};

struct SlowSpans {
  std::vector<SlowSpan> spans;
  std::uint64_t dropped = 0;
  std::uint64_t cloud_placeholders_at_read = 0;
};

struct FileKindStats {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t max_ms = 0;
  Histogram histogram{};
};

struct SlowFile {
  std::string path;
  std::string ext;
  std::string outcome;
  std::vector<std::pair<std::string, std::uint64_t>> stages_ms;
  std::int64_t size_bytes = 0;
  std::uint64_t total_ms = 0;
};

struct FileStatistics {
  std::unordered_map<std::string, FileKindStats> by_ext;
  std::vector<SlowFile> notable;  // failed or slow files, arrival order
  std::uint64_t slow_files_dropped = 0;
  std::vector<SlowFile> slowest;  // by total_ms, longest first
};

struct ActiveFile {
  std::string path;
  std::string ext;
  std::int64_t size_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<TimingStage> current_stage;
};

// All timing state. The process has one (scan_timing()); tests make their own
// with a manual clock.
class ScanTiming {
 public:
  explicit ScanTiming(const base::Clock& clock = base::steady_clock());
  ScanTiming(const ScanTiming&) = delete;
  ScanTiming& operator=(const ScanTiming&) = delete;

  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  TimingSpan start_span(TimingStage stage);
  void finish_span(TimingSpan& span);

  // Collectors must not outlive the ScanTiming that made them (the process's
  // own lives for ever).
  std::shared_ptr<TimingCollector> begin_file(std::string_view path, std::string_view ext, std::int64_t size);
  // Closes the file's record once; later calls do nothing.
  void finish_file(std::shared_ptr<TimingCollector> collector, std::string_view outcome);
  void count_cloud_placeholder();

  // Draining, for the timing report.
  std::array<StageSnapshot, kTimingStageCount> snapshot_stage_stats();
  std::unique_ptr<FileStatistics> take_file_statistics();
  SlowSpans take_slow_spans();
  std::vector<ActiveFile> active_files() const;

 private:
  struct StageStats {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> total_ns{0};
    std::atomic<std::uint64_t> max_ns{0};
    std::atomic<std::int64_t> active{0};
    std::array<std::atomic<std::uint64_t>, kHistogramBuckets> histogram{};
  };

  void record_file(const TimingCollector& collector, std::string_view outcome);

  const base::Clock& clock_;
  std::atomic<bool> enabled_{false};
  std::array<StageStats, kTimingStageCount> stages_;

  std::mutex slow_mutex_;
  std::vector<SlowSpan> slow_spans_;
  std::atomic<std::uint64_t> slow_spans_dropped_{0};
  std::atomic<std::uint64_t> cloud_placeholders_{0};

  std::mutex files_mutex_;
  std::unique_ptr<FileStatistics> files_;

  // Held weakly: the list never keeps a let-go collector alive.
  mutable std::mutex active_mutex_;
  std::vector<std::weak_ptr<TimingCollector>> active_;
};

// The process's timing state.
ScanTiming& scan_timing();

// The process-wide timing switch.
void set_scan_timing_enabled(bool on);
bool scan_timing_enabled();
// On when the `timing_logs` setting is true or MORVANE_SCAN_TIMING is exactly "1".
bool scan_timing_wanted(bool timing_logs_setting, const base::EnvLookup& env = base::process_env());

// Sets the stage as the activity of the thread's unit of work and, with
// timing on, starts measuring it.
TimingSpan start_timing_span(TimingStage stage);
// Records a span (once; later calls do nothing) and keeps its collector.
void finish_timing_span(TimingSpan& span);
// Records a span and releases its collector reference.
void end_timing_span(TimingSpan& span);

// The calling thread's current collector (or none).
void set_thread_collector(std::shared_ptr<TimingCollector> collector);
std::shared_ptr<TimingCollector> thread_collector();

std::shared_ptr<TimingCollector> begin_file_timing(std::string_view path, std::string_view ext, std::int64_t size);
void finish_file_timing(std::shared_ptr<TimingCollector> collector, std::string_view outcome);
void count_cloud_placeholder();

}  // namespace morvane::catalog
