// The thumbnail route. Built-in decodes may use reduced-size JPEG decoding:
// the output size is computed from the full size, so the thumbnail is the
// same size either way; only the pivot must avoid it.
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/thumbnails/image_encode.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/video/video_poster.h"

namespace morvane::catalog {
namespace {

CatalogResult<void> image_from_builtin(const std::filesystem::path& path, CacheImageKind kind, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output) {
  DecodeOptions options;
  options.cover_max_side = cache_image_max_side(kind);
  auto picture = decode_image_path(path, options);
  if (!picture) return std::unexpected(picture.error());
  const DecodedPicture upright = make_upright(std::move(*picture));
  return encode_cache_image(upright.image, cache_image_size(upright.full_width, upright.full_height, kind), format,
                            quality, output);
}

// The still routes: the built-in decoders for their own extensions, then
// libheif or a RAW file's embedded preview, whose picture is the result
// however its encoding goes. nullopt: no route took the file, and their
// errors are never shown: it ends in the frame route's answer.
std::optional<CatalogResult<void>> render_still(const std::filesystem::path& path, std::string_view extension,
                                                CacheImageKind kind, ThumbnailFormat format, std::uint8_t quality,
                                                const std::filesystem::path& output) {
  if (is_direct_image_extension(extension)) {
    if (image_from_builtin(path, kind, format, quality, output)) return CatalogResult<void>{};
  }
  auto other = decode_heic_or_preview(path, std::nullopt, extension);
  if (other && *other) return encode_webp(**other, kind, format, quality, output);
  return std::nullopt;
}

}  // namespace

CatalogResult<void> render_thumbnail(const std::filesystem::path& path, std::string_view extension, bool is_video,
                                     std::optional<double> duration, ThumbnailFormat format, std::uint8_t quality,
                                     const std::filesystem::path& output) {
  if (!is_video) {
    if (auto still = render_still(path, extension, CacheImageKind::Thumbnail, format, quality, output)) return *still;
  }
  return render_video_frame(path, is_video, duration, CacheImageKind::Thumbnail, format, quality, output);
}

CatalogResult<void> render_cache_image(const std::filesystem::path& path, std::string_view extension, bool is_video,
                                       std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output,
                                       const FfmpegLookup& ffmpeg) {
  if (!is_video) {
    if (auto still = render_still(path, extension, kind, format, quality, output)) return *still;
  }
  return render_video_poster(path, is_video, duration, kind, format, quality, output, ffmpeg);
}

}  // namespace morvane::catalog
