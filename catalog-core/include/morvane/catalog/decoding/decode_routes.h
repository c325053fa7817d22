// Turning any media file into a picture: the pivot that every fingerprint is
// computed from, and the thumbnail in the thumbnail store. Each tries, in
// order, the built-in decoders, libheif or a RAW file's embedded preview
// (decode_heic_or_preview), and a frame rendered by FFmpeg.
//
// The pivot is always a full-size decode, turned upright by the file's own
// EXIF orientation, scaled with the Triangle filter to fit 512 x 512 (never
// enlarged) and flattened onto white as 8-bit RGB: fingerprints depend on
// every step, so none is ever shortcut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/image_format.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"
#include "morvane/catalog/video/video_poster.h"

namespace morvane::catalog {

inline constexpr std::uint32_t kPivotSide = 512;

// Whether the built-in decoders get a file of this recognised format and
// extension (without its dot, compared exactly): the still formats they
// read; TIFF-like content only as "tif" or "tiff" (the TIFF-based RAW files go
// to their embedded previews); unrecognised content when the extension is
// one the built-in decoders read directly.
bool builtin_decoders_take(SniffedFormat format, std::string_view extension);

// The pivot of a picture or video. `content`, when given, is the file's
// content: the whole file already in memory, or the file already open (read
// as it is decoded, never whole, for pictures larger than the memory a file
// may take), and the path is not opened again for the still decoders.
// Fails with Other "no decoder available for {path} on this platform" when
// no route gives a picture; Image when a rendered video frame cannot be
// decoded.
CatalogResult<DecodedImage> decode_image(const std::filesystem::path& path, const std::optional<ImageInput>& content,
                                         std::string_view extension, bool is_video);

// Writes the thumbnail (384 pixels, upright) of a picture or video to
// `output`. The caller writes to a temporary name and renames it into place.
CatalogResult<void> render_thumbnail(const std::filesystem::path& path, std::string_view extension, bool is_video,
                                     std::optional<double> duration, ThumbnailFormat format, std::uint8_t quality,
                                     const std::filesystem::path& output);

// The same routes for a cached image of any kind, sized by the kind. A
// still that no route reads fails with no_decoder_error; a video's failures
// are render_video_poster's, told apart ("ffmpeg is not installed", "ffmpeg
// could not render a frame of {path}", the decoder's or encoder's error).
CatalogResult<void> render_cache_image(const std::filesystem::path& path, std::string_view extension, bool is_video,
                                       std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output,
                                       const FfmpegLookup& ffmpeg = {});

}  // namespace morvane::catalog
