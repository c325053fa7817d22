// A file's image in the thumbnail folder during a scan: a still thumbnail
// for a photo, an animated WebP motion preview for a video. Images are
// written to a temporary name beside the target and renamed into place, so
// a reader sees no image or a whole one. A failure to make a file's image is
// remembered in a marker beside it ("<ext>.fail"), except when the failure
// came from a stop (cancel, skip) or a missing outside tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

struct FileWorkResult;

// What the thumbnail routines need of a file.
struct ThumbnailRequest {
  std::optional<double> duration_secs;
  std::string uuid;
  std::filesystem::path path;
  std::string ext;
  std::string availability;  // "local" for a file on this computer
  std::int64_t file_id = 0;
  std::int64_t mtime_ms = 0;
  bool is_video = false;
};

// How an existing image is judged. The scan's own work passes kFresh after it
// has cleared the file's outdated images: whatever exists then was made by
// this very attempt. Other callers judge by modification time.
enum class ExistingImage : std::uint8_t { ByModificationTime, Fresh };

// "<image path with extension tmp{pid}-{n}>", n from a process-wide counter.
std::filesystem::path thumbnail_temp_path(const std::filesystem::path& target);

// Succeeds when no marker is there (nothing, a directory or a link count as
// none); else Other with the marker's text, or `default_message` when it is
// blank or unreadable.
CatalogResult<void> check_failure_marker(const std::filesystem::path& marker, std::string_view default_message);

// Writes the worker's decoded picture as the still thumbnail, after removing
// every cached image of the uuid. No marker on failure.
CatalogResult<std::filesystem::path> write_still_thumbnail(const std::filesystem::path& folder,
                                                           const ThumbnailRequest& request,
                                                           const DecodedImage& picture, ThumbnailFormat format,
                                                           std::uint8_t quality);

// Returns a current still thumbnail, rendering one from the file when there
// is none; a render failure leaves a marker when `recordable` says so
// (asked after the failure: not when the work is stopping or a needed
// outside tool is missing).
CatalogResult<std::filesystem::path> ensure_still_thumbnail(const std::filesystem::path& folder,
                                                            const ThumbnailRequest& request, ThumbnailFormat format,
                                                            std::uint8_t quality, ExistingImage existing,
                                                            const std::function<bool()>& recordable);

// Frames already decoded by the fingerprint step, each with its moment.
struct VideoFrames {
  std::vector<std::pair<double, DecodedImage>> frames;
  std::filesystem::path path;
  unsigned parallelism = 1;
};

// The number of preview frames for a duration: 2 up to 3 s, then
// round(4 log10(d / 3) + 2) held within 2..15.
std::uint32_t motion_preview_frame_count(double duration);
// Moments from 5 % to 90 % of the video, capped at d - 0.05.
std::vector<double> motion_preview_moments(double duration, std::uint32_t count);
// A frame scaled so its longer side is 384 (enlarging smaller ones).
DecodedImage fit_motion_frame(const DecodedImage& frame);

CatalogResult<std::filesystem::path> encode_motion_preview(const ThumbnailRequest& request, std::uint8_t quality,
                                                           const std::filesystem::path& target,
                                                           const VideoFrames& video);

CatalogResult<std::filesystem::path> ensure_motion_preview(const std::filesystem::path& folder,
                                                           const ThumbnailRequest& request, std::uint8_t quality,
                                                           const VideoFrames& video, ExistingImage existing,
                                                           const std::function<bool()>& recordable);

// Turns the outcome of one of the routines above into the result's
// thumbnail record or error (with a "thumbnail" entry in the sink).
void record_thumbnail_outcome(const ThumbnailRequest& request, std::int64_t size, std::int64_t mtime_ms,
                              std::string_view kind, const CatalogResult<std::filesystem::path>& outcome,
                              const std::filesystem::path& folder, const FileErrorSink& sink,
                              bool failure_transient, FileWorkResult& result);

}  // namespace morvane::catalog
