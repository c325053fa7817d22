// What a folder scan hands its processing run, what the run counts, and how
// per-file problems reach the scan's error sink.
//
// The context is built once per scan and only read afterwards; every thread
// of a run shares it. The counters belong to the scan thread: the planner
// creates them and the committer (on the same thread) adds to them, so they
// need no lock. Error entries are pushed from any thread; the sink itself
// serialises what it keeps.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::catalog {

class WriterLock;
class InFlightFiles;
// The cached-image format of the thumbnail store (thumbnail_store.h).
enum class ThumbnailFormat : std::uint8_t;

// The scan's limits (filled by the scan's limit loader from the options and
// the environment).
struct ScanLimits {
  std::uint32_t workers = 1;
  std::uint32_t readers = 2;
  std::uint32_t exiftool_instances = 1;
  std::uint64_t memory_budget = 536'870'912;
  std::uint64_t per_file_cap = 268'435'456;

  friend bool operator==(const ScanLimits&, const ScanLimits&) = default;
};

// One failed step of one file (or a listing problem), as the scan's error
// sink receives it. Kinds of the processing run: "metadata", "content",
// "decode", "thumbnail", "dino", "video_fingerprint"; of the listing:
// "stat", "walk", "cache", "link"; of the closing stages: "relations",
// "maintenance".
struct FileErrorEntry {
  std::string path;
  std::string message;
  std::string kind;

  friend bool operator==(const FileErrorEntry&, const FileErrorEntry&) = default;
};

// Where per-file failures go. Called from reader, worker and scan threads;
// the callee must be safe to call concurrently. Empty: no sink.
using FileErrorSink = std::function<void(const FileErrorEntry&)>;

// Pushes (kind, path, error's display text) into the sink unless the
// calling thread's scan or unit of work is being cancelled or skipped, or
// there is no sink.
void record_file_error(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                       const CatalogError& error);
// The same with a plain message. True when nothing was pushed because the
// calling thread's work is stopping.
bool record_file_error_text(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                            std::string_view message);

// What fingerprints and thumbnails need. Present only when the scan makes
// them.
struct MediaSettings {
  std::filesystem::path thumbnail_folder;
  FileErrorSink error_sink;
  // The models loaded for the scan (either may be absent); shared because
  // the committer and the workers use them at once.
  std::shared_ptr<DescriptorModels> models;
  ThumbnailFormat thumbnail_format = ThumbnailFormat{1};  // WebP
  std::uint8_t thumbnail_quality = 80;                    // 1..100
  bool dino_enabled = false;

  bool sscd_loaded() const { return models && models->sscd != nullptr; }
  // DINO hashes are made only when enabled and loaded.
  bool dino_active() const { return dino_enabled && models && models->dino != nullptr; }
};

// What a folder scan gives the planner and, through it, the engine.
struct ProcessingContext {
  // Metadata is read only when ExifTool was found.
  std::optional<ExifToolCommand> exiftool;
  // Fingerprints and thumbnails are made only when present.
  std::optional<MediaSettings> media_settings;
  ScanLimits limits;
  FileErrorSink error_sink;
  // Taken by the committer per batch; absent: writes go unlocked.
  std::shared_ptr<WriterLock> writer_lock;
  // The scan's pause state; absent: never paused.
  PauseFlag pause;
  // The scan's in-flight list, keyed by the file's full path text.
  std::shared_ptr<InFlightFiles> in_flight;
  bool metadata_enabled = true;
  bool hashes_enabled = true;
  bool fingerprints_enabled = true;
  bool thumbnails_enabled = true;
};

// Per-algorithm progress of one run.
struct AlgoCounter {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;

  friend bool operator==(const AlgoCounter&, const AlgoCounter&) = default;
};

inline constexpr std::size_t kProcessingAlgoCount = 10;
// The order of ProcessingCounters::algorithms.
inline constexpr std::array<std::string_view, kProcessingAlgoCount> kProcessingAlgoNames = {
    "blake3", "pdq", "p_hash", "d_hash", "wavelet", "zernike", "sscd", "dinohash", "vsscd", "vdino"};
// Position of an algorithm name in kProcessingAlgoNames (exact match).
std::optional<std::size_t> processing_algo_index(std::string_view name);

// The counters of one processing run (photos and videos together).
struct ProcessingCounters {
  std::uint64_t files_total = 0;
  std::uint64_t metadata_total = 0;
  std::uint64_t metadata_done = 0;
  std::uint64_t fingerprints_done = 0;
  std::uint64_t fingerprints_total = 0;
  std::uint64_t fingerprints_failed = 0;
  std::uint64_t thumbnails_done = 0;
  std::uint64_t thumbnails_total = 0;
  std::uint64_t thumbnails_failed = 0;
  std::uint64_t metadata_failed = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t stale = 0;
  std::array<AlgoCounter, kProcessingAlgoCount> algorithms{};
  std::uint64_t unreadable_photos = 0;
  std::uint64_t unreadable_videos = 0;
  // True while the planner examines files.
  bool planning = false;

  friend bool operator==(const ProcessingCounters&, const ProcessingCounters&) = default;
};

// The planning progress sink: (done, total, counters).
using ProcessingProgress = std::function<void(std::uint64_t, std::uint64_t, const ProcessingCounters&)>;

// Any displayable error as a CatalogError of kind Other carrying its text.
CatalogError to_catalog_other_error(const CatalogError& error);
CatalogError to_catalog_other_error(const std::error_code& error);
CatalogError to_catalog_other_error(const std::exception& error);
CatalogError to_catalog_other_error(std::string_view text);

}  // namespace morvane::catalog
