// The numbers that size a folder scan. default_scan_options gives the
// options record with defaults from the processor count; the scan driver and
// change tracking fill in what they know. load_scan_limits turns the thread
// counts, the kind of volume holding the folder and two environment
// variables (MORVANE_SCAN_READERS, MORVANE_SCAN_MEMORY_MB) into the limits
// the processing engine obeys. Nothing here fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/process/env.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

class WriterLock;
class InFlightFiles;
// Kept by the thumbnail stage across the files of one scan; its layout is
// that stage's business.
struct SharedThumbnailState;

enum class ListingMode : std::uint8_t {
  List = 0,
  // List unless the last listing completed and its processing never did.
  ListUnlessProcessingPending = 1,
  Skip = 2,
};

struct ScanOptions {
  std::shared_ptr<DescriptorModels> descriptor_models;  // none: no descriptors
  // Where thumbnails are written; the listing skips it inside the folder.
  std::optional<std::filesystem::path> thumbnail_folder;
  std::shared_ptr<SharedThumbnailState> thumbnail_state;
  std::uint32_t requested_readers = 1;
  std::uint32_t workers = 1;
  // Receives skipped and failed items (listing errors included).
  FileErrorSink item_sink;
  std::shared_ptr<WriterLock> writer_lock;  // none: writes go unlocked
  PauseFlag pause;
  // The scan driver's record of the files in work.
  std::shared_ptr<InFlightFiles> in_flight;
  bool metadata_enabled = true;
  bool hashes_enabled = true;
  bool fingerprints_enabled = true;
  bool thumbnails_enabled = true;
  ThumbnailFormat thumbnail_format = ThumbnailFormat::WebP;
  std::uint8_t thumbnail_quality = 80;
  bool thumbnail_flag = false;
  ListingMode listing_mode = ListingMode::List;
};

// Defaults for this machine (std::thread::hardware_concurrency).
ScanOptions default_scan_options();
// Defaults for `processors` logical processors (0: unknown, taken as 4):
// workers 1 below 2 processors, else min(n - 1, 8); requested readers
// max(min(n / 2, 4), 1).
ScanOptions default_scan_options_for(unsigned processors);

// The kind word of the volume holding a path ("network", "internal", ...),
// or none when it cannot be identified.
using VolumeKindLookup = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// 4 readers on "network" and "internal" volumes, else 2; then the
// environment; reader threads = min(requested, allowance), 1 when none were
// requested. Budget 512 MiB and per-file cap 256 MiB unless
// MORVANE_SCAN_MEMORY_MB says otherwise. `volume_kind` defaults to
// identify_volume.
ScanLimits load_scan_limits(const std::filesystem::path& folder, std::uint32_t workers,
                            std::uint32_t requested_readers, const base::EnvLookup& env = base::process_env(),
                            const VolumeKindLookup& volume_kind = {});

// An unsigned decimal count with an optional leading "+", nothing else, that
// fits 64 bits; none otherwise (also when unset).
std::optional<std::uint64_t> read_env_count(std::string_view name, const base::EnvLookup& env = base::process_env());

}  // namespace morvane::catalog
