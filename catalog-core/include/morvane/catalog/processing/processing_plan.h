// The processing plan: which of the four kinds of per-file work (metadata,
// content hash, fingerprints, thumbnail) each present file of a folder still
// needs, judged from what the catalogue records for the file's current size
// and modification time. Work already recorded is never planned again, so a
// rescan of an unchanged folder opens no file.
//
// The plan is run photos first (the scan's full limits), then videos (at
// most two readers and two workers outside fast mode).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/time/clock.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

struct PlannedFile {
  // The file's full record: the planner's own, read once the file is known
  // to need work, and kept until its run ends.
  const FileRecord* file = nullptr;
  bool needs_metadata = false;
  bool needs_hash = false;
  bool needs_fingerprints = false;
  bool needs_thumbnail = false;

  bool any() const { return needs_metadata || needs_hash || needs_fingerprints || needs_thumbnail; }
};

// A file counts as a video only when its kind is exactly "video".
bool is_video_kind(std::string_view kind);

// What the catalogue records of one file (one row of the folder's state
// query): all that deciding its work needs, without its full record.
struct FileWorkState {
  std::int64_t id = 0;
  bool is_video = false;         // the kind is exactly "video"
  bool metadata_pending = false;  // the metadata row's state is exactly "pending"
  bool hash_current = false;  // hashed (or failed) at the current size and mtime
  bool hash_failed = false;
  std::optional<std::int64_t> content_id;
  bool thumbnail_current = false;  // a thumbnails row for the current size and mtime
  std::optional<std::int64_t> thumbnail_failure_current;  // 1: failed for the current size and mtime
  bool skipped = false;  // the user excluded the file
  // The fingerprint algorithms whose current row (version 1; for a
  // descriptor, made by the loaded model) the content has: bit i for
  // kPlannedFingerprintAlgorithms[i].
  std::uint32_t fingerprints_present = 0;

  bool has_fingerprint(std::string_view algo) const;
};

// Every algorithm a plan may ask for, in the bit order of
// FileWorkState::fingerprints_present.
inline constexpr std::string_view kPlannedFingerprintAlgorithms[] = {
    "pdq", "p_hash", "d_hash", "wavelet", "zernike", "sscd", "dinohash", "vsscd", "vdino"};

// The run-wide conditions the context gives.
struct PlanConditions {
  bool metadata = false;
  bool fingerprints = false;
  bool thumbnails = false;
  bool hashes = false;
};
PlanConditions plan_conditions(const ProcessingContext& context);

// The fingerprint algorithms a file of this kind needs, in table order:
// photos pdq, p_hash, d_hash, wavelet, zernike, then sscd with the SSCD
// model, then dinohash with DINO enabled and loaded; videos vsscd and vdino
// under the same conditions.
std::vector<std::string_view> required_fingerprint_algorithms(bool is_video, bool sscd_loaded, bool dino_active);

// The flags of one file (PlannedFile::file left null). `has_row(content,
// algo)` tells whether the content has a current row of that algorithm; it
// is asked in table order and only until the first missing one.
template <class HasRow>
PlannedFile decide_file_work(const FileWorkState& state, const PlanConditions& wanted, bool sscd_loaded,
                             bool dino_active, HasRow&& has_row);

// The planner's reads. The states of a folder's files come from one
// statement stepped once over the folder's present local files (the files
// index by folder, then for each file its thumbnail and skip rows by file
// and its content's fingerprint rows in one range of the (content, algo,
// version) index); full records are read only for files that need work,
// a batch of them by primary key in one statement.
class PlanQueries {
 public:
  // Files whose records one statement reads.
  static constexpr std::size_t kBatch = 256;

  // `descriptor_params(algo)`: the loaded model's parameter text for a
  // descriptor algorithm ("sscd", "dinohash", "vsscd", "vdino"); a row made
  // by another model counts as missing. None: any row of the algorithm
  // counts.
  static CatalogResult<PlanQueries> prepare(
      Database& db, const std::function<std::optional<std::string>(std::string_view)>& descriptor_params = {});

  // Hands `each` the state of every present, not displaced, local file of
  // the folder that has a metadata row (the files list_verifiable_files
  // gives), in byte order of their relative paths. Stops at the first
  // failure of a step or of `each`.
  CatalogResult<void> for_each_file_state(std::int64_t folder_id,
                                          const std::function<CatalogResult<void>(const FileWorkState&)>& each);
  // How many files for_each_file_state hands over for the folder.
  CatalogResult<std::uint64_t> count_files(std::int64_t folder_id);
  // The full records of `ids` (at most kBatch), in their order. Fails (Db)
  // also when a record is gone.
  CatalogResult<std::vector<FileRecord>> file_records(std::span<const std::int64_t> ids);

 private:
  Statement states_;
  Statement count_;
  Statement records_;
  std::array<std::optional<std::string>, 4> descriptor_params_;  // sscd, dinohash, vsscd, vdino
};

// The engine's two work-slot gates for one run.
struct SlotLimits {
  std::uint32_t limit = 1;
  std::uint32_t fast_limit = 1;
  friend bool operator==(const SlotLimits&, const SlotLimits&) = default;
};
struct EngineSettings {
  ScanLimits limits;
  SlotLimits readers;
  SlotLimits workers;
  // Paces the progress reports (at most one per 100 ms, plus the last);
  // the steady clock when not set.
  const base::Clock* clock = nullptr;
};
// `processors`: what the system reports; `available`: processors this
// process may use (0 when it cannot be told, taken as 1).
EngineSettings photo_engine_settings(const ScanLimits& limits, std::uint32_t processors);
EngineSettings video_engine_settings(const ScanLimits& limits, std::uint32_t available);

// Plans the folder's present local files and runs the engine on the photos
// and then the videos, each in byte order of the full path. Only the files
// that need work have their full records read, fresh at planning time;
// a folder with nothing to do holds no record. Returns the run's counters
// also when cancelled; the caller tells a cancelled scan by its own flag.
// Any catalogue error of the planning queries or of a commit ends it.
CatalogResult<ProcessingCounters> plan_file_work(Database& db, std::int64_t folder_id,
                                                 const ProcessingContext& context, const CancelFlag& cancel,
                                                 const ProcessingProgress& progress);

// ---- implementation of the template ----

template <class HasRow>
PlannedFile decide_file_work(const FileWorkState& state, const PlanConditions& wanted, bool sscd_loaded,
                             bool dino_active, HasRow&& has_row) {
  PlannedFile planned;
  if (state.skipped) return planned;
  if (wanted.fingerprints) {
    const auto algos = required_fingerprint_algorithms(state.is_video, sscd_loaded, dino_active);
    if (algos.empty()) {
      planned.needs_fingerprints = false;
    } else if (!state.hash_current) {
      planned.needs_fingerprints = true;
    } else if (state.hash_failed || !state.content_id) {
      // Hashing this version failed before and is not retried.
      planned.needs_fingerprints = false;
    } else {
      for (auto algo : algos) {
        if (!has_row(*state.content_id, algo)) {
          planned.needs_fingerprints = true;
          break;
        }
      }
    }
  }
  planned.needs_metadata = wanted.metadata && state.metadata_pending;
  planned.needs_hash = !state.hash_current && (wanted.hashes || planned.needs_fingerprints);
  planned.needs_thumbnail = wanted.thumbnails && !state.thumbnail_current &&
                            !(state.thumbnail_failure_current && *state.thumbnail_failure_current == 1);
  return planned;
}

}  // namespace morvane::catalog
