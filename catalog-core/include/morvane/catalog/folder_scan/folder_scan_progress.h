// What a folder scan reports while it runs (FolderScanProgress, through one
// ProgressSender) and what it returns (FolderScanSummary). The listing, the
// reconciliation, the planner and the engine all report through the same
// sender on the scan thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morvane/catalog/processing/hash_rows.h"
#include "morvane/catalog/processing/processing_context.h"

namespace morvane::catalog {

enum class ScanPhase : std::uint8_t {
  Queued = 0,
  Walking = 1,
  Planning = 2,
  Processing = 3,
  Finishing = 4,
  Done = 5,
  Cancelled = 6,
  Failed = 7,
};

struct FolderScanProgress {
  // One row per algorithm the processing run has work for, in the fixed
  // order; published as "hashes".
  std::vector<HashRow> hash_rows;
  std::optional<std::string> message;
  std::int64_t folder_id = 0;
  std::uint64_t step_total = 0;
  std::uint64_t step_done = 0;
  std::uint64_t found = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t found_bytes = 0;
  std::uint64_t new_files = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t missing = 0;
  std::uint64_t errors = 0;
  // The engine's metadata, thumbnail and further counters; published as
  // "metadata" and "thumbnails".
  ProcessingCounters engine;
  ScanPhase phase = ScanPhase::Walking;
};

// The hash rows of a processing run's counters: one per algorithm with work
// (a total above zero), in the fixed algorithm order.
std::vector<HashRow> hash_rows_of(const ProcessingCounters& counters);

struct FolderScanSummary {
  std::uint64_t walk_entries = 0;
  std::uint64_t mtime_shifts_accepted = 0;
  std::uint64_t files_seen = 0;
  std::uint64_t found = 0;
  std::uint64_t found_bytes = 0;
  std::uint64_t ignored_files = 0;
  std::uint64_t links_skipped = 0;
  std::uint64_t directories_skipped = 0;
  std::uint64_t walk_errors = 0;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t missing = 0;
  std::uint64_t restored = 0;
  std::uint64_t moved = 0;
  std::uint64_t moved_between_folders = 0;
  std::uint64_t read_to_match = 0;
  std::uint64_t unlistable_directories = 0;
  std::uint64_t cloud_placeholders = 0;
  std::uint64_t metadata_errors = 0;
  std::uint64_t thumbnail_errors = 0;
  std::uint64_t elapsed_ms = 0;
  bool listing_skipped = false;
  bool cancelled = false;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using FolderScanSink = std::function<void(const FolderScanProgress&)>;

// The scan's sink with a copy of the last record sent.
class ProgressSender {
 public:
  explicit ProgressSender(FolderScanSink sink = {}) : sink_(std::move(sink)) {}
  void send_progress(const FolderScanProgress& progress) {
    last_ = progress;
    if (sink_) sink_(progress);
  }
  const std::optional<FolderScanProgress>& last() const { return last_; }

 private:
  FolderScanSink sink_;
  std::optional<FolderScanProgress> last_;
};

// True, and `last` set to now, when at least 100 ms passed since `last`
// (a clock reading earlier than `last` counts as no time passed).
inline bool throttle_100ms(std::chrono::steady_clock::time_point& last,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (now < last || now - last < std::chrono::milliseconds(100)) return false;
  last = now;
  return true;
}

}  // namespace morvane::catalog
