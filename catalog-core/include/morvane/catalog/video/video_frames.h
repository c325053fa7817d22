// Single frames of a video through FFmpeg: one frame at a moment, piped out
// as BMP and decoded in memory, and many moments at once on a few worker
// threads that carry the caller's scan context (a cancelled scan reaches
// every FFmpeg run of its workers).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

inline constexpr std::uint64_t kFfmpegGrabDeadlineSecs = 60;
inline constexpr std::string_view kColourFallbackPrefix = "setparams=color_primaries=unknown,";

using FrameResult = CatalogResult<DecodedImage>;

// "scale=n:n:force_original_aspect_ratio=decrease": fit an n x n box.
std::string ffmpeg_scale_filter(std::uint32_t longest_side);

// One frame at `moment` seconds through the video filter, as FFmpeg delivers
// it (no orientation applied by us; FFmpeg turns rotated videos upright).
// Errors: Other "ffmpeg is not installed"; run_tool's error; Other "ffmpeg
// produced no frame at {t:.2f}s of {path}" for a non-zero exit or no output;
// Image when the bytes are no decodable picture.
FrameResult grab_video_frame(const std::filesystem::path& path, double moment, std::string_view filter);

// What the workers of one extract_video_frames call share.
struct FrameGrabShared {
  std::filesystem::path path;
  std::span<const double> moments;
  std::atomic<std::uint64_t> next{0};
  std::optional<ScanContext> binding;
  std::mutex results_mutex;
  std::vector<std::pair<double, FrameResult>> results;
};

// The body of a frame worker: takes moments by atomic increment until none
// is left; each gets up to three tries (the 512 scale filter, the same with
// the colour-primaries override, and for moments below 1 s the scale filter
// at moment 0) and exactly one (moment, result) pair, appended under the lock.
// Runs in `shared.binding`'s scan context and restores its own afterwards.
void frame_grab_worker(FrameGrabShared& shared);

// One frame result per moment, in the order of the moments. Workers: 1 when
// `threads` is 0, else min(threads, moments), at least 1. Fails only when a
// worker thread cannot be started or dies abnormally (after every started
// worker has finished); a moment that yields no frame is an error entry.
CatalogResult<std::vector<FrameResult>> extract_video_frames(const std::filesystem::path& path,
                                                             std::span<const double> moments, unsigned threads);

}  // namespace morvane::catalog
