// The work a processing worker does on one file, and the record it hands to
// the committer. Failures never stop the run: each failed step leaves a
// marked gap in the result (an entry without a value, a flag, an error
// text) and an entry in the scan's error sink.
//
// Readers prepare a LoadedFile (bytes in memory, or a digest streamed by the
// reader and, for a picture, the file held open, or a read error, or a stale
// mark); the worker computes what the
// plan asks for and sends one FileWorkResult. Workers never touch the
// catalogue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/exiftool/exiftool_session.h"
#include "morvane/catalog/fingerprint/fingerprint_rows.h"
#include "morvane/catalog/scan_control/in_flight_files.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/processing/processing_plan.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/processing/work_guards.h"

namespace morvane::catalog {

// A file's registration in the scan's in-flight list (keyed by its full path
// text). The unit record is always there, so the file's skip request and
// activity text work also when the scan keeps no list; the guard, when the
// scan keeps one, removes the entry when the registration is dropped.
struct InFlightRegistration {
  std::shared_ptr<InFlightFile> unit;
  std::optional<InFlightGuard> guard;

  bool skip_requested() const { return unit && unit->skip_requested.load(std::memory_order_relaxed); }
};

// What a reader hands to the workers.
struct LoadedFile {
  const PlannedFile* planned = nullptr;
  std::optional<std::vector<std::uint8_t>> bytes;  // holds a budget reservation while present
  std::optional<std::string> read_error;
  std::optional<ContentDigest> stream_digest;
  // A picture too large to hold in memory, open for the worker to decode
  // from (read a piece at a time, never past its planned size).
  std::optional<base::UniqueFd> open_file;
  bool stale = false;
  std::shared_ptr<TimingCollector> timing;
  std::optional<InFlightRegistration> in_flight;
};

struct MetadataUpdate {
  MediaMetadata metadata;
  std::string state;  // "ok", or "error" when metadata.error is present
};

struct ThumbnailRecord {
  std::string blob_key;  // relative to the thumbnail folder, "/"-joined
  std::string kind;      // "still" or "motion"
  std::int64_t file_id = 0;
  std::int64_t bytes = 0;
  std::int64_t source_size = 0;
  std::int64_t source_mtime_ms = 0;

  friend bool operator==(const ThumbnailRecord&, const ThumbnailRecord&) = default;
};

// One worker's result for one file. Fingerprint entries without a value are
// failed attempts; steps that did not run leave no entry.
struct FileWorkResult {
  std::int64_t file_id = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<MetadataUpdate> metadata;
  std::vector<FingerprintEntry> fingerprints;
  std::optional<std::vector<std::uint8_t>> sscd_input;  // 288 x 288 RGB, embedded by the committer
  std::optional<ThumbnailRecord> thumbnail;
  std::optional<std::string> thumbnail_error;
  // The failure came from a stop (cancel, skip) or a missing outside tool:
  // shown and counted, but not recorded as the file's thumbnail failure.
  bool thumbnail_error_transient = false;
  std::optional<InFlightRegistration> in_flight;
  bool skipped = false;
  bool metadata_failed = false;
  bool sscd_prepared = false;
  bool fingerprinted = false;
  bool fingerprint_failed = false;
  bool unreadable = false;
  bool stale = false;
  bool is_video = false;
};

// The timing outcome word of a processed file.
std::string choose_file_outcome(const std::optional<std::string>& read_error, const FileWorkResult& result);
inline constexpr std::string_view kStaleOutcome = "stale: changed since it was listed, gone, or now only in the cloud";

// Idle ExifTool instances shared by a run's workers, reused last in, first
// out. Instances start on first use and end with the pool.
class ExifToolPool {
 public:
  ExifToolPool(const std::optional<ExifToolCommand>& command, std::uint32_t instances);
  ExifToolPool(const ExifToolPool&) = delete;
  ExifToolPool& operator=(const ExifToolPool&) = delete;
  ~ExifToolPool();

  // Waits in rounds of at most 100 ms for an idle instance; nullptr once
  // `stop()` answers true.
  std::unique_ptr<ExifToolSession> take(const std::function<bool()>& stop);
  void give_back(std::unique_ptr<ExifToolSession> session);
  std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<ExifToolSession>> idle_;
};

// What a worker shares with the others of its run.
struct WorkerContext {
  const ProcessingContext* context = nullptr;
  CancelFlag cancel;
  MemoryBudget* budget = nullptr;
  ExifToolPool* exiftool = nullptr;
  ScanLimits limits;
  // Where a file's bytes go once no step needs them (null: freed).
  ReadBuffers* buffers = nullptr;
  // Whether the run finds FFmpeg missing: failures that may come from its
  // absence are not recorded as permanent. Asked only when needed (a photo
  // asks only when a failure is to be judged); empty: not missing.
  std::function<bool()> ffmpeg_missing;
};

// The work on one file; always returns a result (possibly empty). Gives the
// file's budget reservation back before returning.
FileWorkResult process_one_file(LoadedFile item, const WorkerContext& worker);

// The frame parallelism of video work: the run's readers, 1 for 0, at most 4.
unsigned video_frame_parallelism(std::uint32_t readers);

}  // namespace morvane::catalog
