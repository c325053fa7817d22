// One frame of a video rendered into a cached image (a thumbnail, a preview
// or the pivot of a video): FFmpeg writes the frame near the start of the
// video as a JPEG beside the output, which is then decoded and written with
// encode_webp. Every failure but a cancelled scan reads "no decoder available
// for {path} on this platform".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

inline constexpr std::uint64_t kFfmpegRenderDeadlineSecs = 40;

// The temporary frame file of a render: the output's name with its extension
// (the text after the last ".") replaced by "poster{pid}-{n}.jpg", or that
// appended after a "." when the name has none. In the output's folder.
std::filesystem::path poster_frame_path(const std::filesystem::path& output, long pid, std::uint64_t n);

// The error every failed route ends in.
CatalogError no_decoder_error(const std::filesystem::path& path);

// Renders the frame at min(5 % of the duration, duration - 0.05 s), or at 0
// when that attempt yields nothing, fitted to the kind's longest side. A
// duration that is absent, zero or not finite is probed (a failed probe
// counts as 0). A picture (is_video clear) fails at once and starts nothing.
// The frame file is removed whatever happens. A scan cancelled meanwhile
// fails with "operation cancelled", so that no failure is recorded for it.
CatalogResult<void> render_video_frame(const std::filesystem::path& path, bool is_video,
                                       std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output);

// Where a frame render finds FFmpeg (absent: not installed).
using FfmpegLookup = std::function<std::optional<std::filesystem::path>()>;

// The same render with its failures told apart, for callers that show them:
// no_decoder_error for a picture; ffmpeg_missing_error() when `ffmpeg` finds
// none (asked only for a video); Other "ffmpeg could not render a frame of
// {path}" when neither moment gives a frame; otherwise the frame decoder's
// or the encoder's own error. An empty lookup means find_ffmpeg.
CatalogResult<void> render_video_poster(const std::filesystem::path& path, bool is_video,
                                        std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                        std::uint8_t quality, const std::filesystem::path& output,
                                        const FfmpegLookup& ffmpeg = {});

}  // namespace morvane::catalog
