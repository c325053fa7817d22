// The pivot route. A video never touches the still decoders (its first frame
// may be stored as a still picture that is not what plays); a picture that no
// still decoder reads ends in the frame renderer, which refuses it.
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/video/temp_names.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/video/video_poster.h"

namespace morvane::catalog {
namespace {

bool is_tiff_extension(std::string_view ext) { return ext == "tif" || ext == "tiff"; }

// A turned 8-bit picture larger than the pivot goes row by row through the
// resampler, which turns it on the way: the same samples as turning it
// first, without moving every pixel of the full-size picture.
std::optional<DecodedImage> turn_while_shrinking(const DecodedPicture& picture) {
  const DecodedImage& image = picture.image;
  const int o = picture.orientation;
  if (o < 2 || o > 8 || image.empty() || bytes_per_channel(image.format()) != 1 || is_float(image.format())) {
    return std::nullopt;
  }
  const bool turned = o >= 5;
  const std::uint32_t w = turned ? image.height() : image.width();
  const std::uint32_t h = turned ? image.width() : image.height();
  const ImageSize target = fit_within(w, h, kPivotSide);
  if (target.width == w && target.height == h) return std::nullopt;
  RowResampler resampler(image.width(), image.height(), image.format(), o, target, ResampleFilter::Triangle);
  for (std::uint32_t y = 0; y < image.height(); ++y) resampler.push_row(image.row(y));
  return resampler.finish();
}

// A JPEG comes back already upright and shrunk to the pivot's size (it is
// resampled row by row as it decodes); other pictures are shaped below.
CatalogResult<DecodedImage> decode_builtin(const std::filesystem::path& path, const std::optional<ImageInput>& content,
                                           std::string_view extension) {
  DecodeOptions options;
  options.upright_within = kPivotSide;
  auto picture = content ? decode_image_input(*content, extension, options) : decode_image_path(path, options);
  if (!picture) return std::unexpected(picture.error());
  if (auto shrunk = turn_while_shrinking(*picture)) return std::move(*shrunk);
  return make_upright(std::move(*picture)).image;
}

// A frame of a video as its pivot, through a JPEG file in a private folder
// (never a predictable name in the shared temporary folder).
CatalogResult<DecodedImage> decode_video_frame(const std::filesystem::path& path, bool is_video) {
  if (!is_video) return std::unexpected(no_decoder_error(path));
  auto dir = base::TempDir::create("morvane-pivot");
  if (!dir) return std::unexpected(CatalogError::other(dir.error()));
  const std::filesystem::path file =
      dir->path() / fmt::format("morvane-pivot-{}-{}.jpg", static_cast<long>(::getpid()), next_temp_name_value());
  auto rendered = render_video_frame(path, is_video, std::nullopt, CacheImageKind::Pivot, ThumbnailFormat::Jpeg, 80,
                                     file);
  if (!rendered) return std::unexpected(rendered.error());
  auto image = open_image_file(file);
  if (!image) {
    CatalogError e = image.error();
    if (e.kind != CatalogErrorKind::Image) e = CatalogError::image(e.to_string());
    return std::unexpected(std::move(e));
  }
  return image;  // the folder and the file go with `dir`
}

DecodedImage shape_pivot(DecodedImage image) {
  const ImageSize target = fit_within(image.width(), image.height(), kPivotSide);
  if (target.width != image.width() || target.height != image.height())
    image = resize_image(image, target.width, target.height, ResampleFilter::Triangle);
  return flatten_to_rgb8(image);
}

}  // namespace

bool builtin_decoders_take(SniffedFormat format, std::string_view extension) {
  switch (format) {
    case SniffedFormat::Jpeg:
    case SniffedFormat::Png:
    case SniffedFormat::Gif:
    case SniffedFormat::WebP:
    case SniffedFormat::Bmp: return true;
    case SniffedFormat::TiffLike: return is_tiff_extension(extension);
    case SniffedFormat::Unrecognised: return is_direct_image_extension(extension);
    default: return false;
  }
}

CatalogResult<DecodedImage> decode_image(const std::filesystem::path& path, const std::optional<ImageInput>& content,
                                         std::string_view extension, bool is_video) {
  if (!is_video) {
    const SniffedFormat format = content ? sniff_input_format(*content) : sniff_image_format(path);
    if (builtin_decoders_take(format, extension)) {
      if (auto image = decode_builtin(path, content, extension)) return shape_pivot(std::move(*image));
    }
    auto other = decode_heic_or_preview(path, content, extension);
    if (other && *other) return shape_pivot(std::move(**other));
  }
  auto frame = decode_video_frame(path, is_video);
  if (!frame) return std::unexpected(frame.error());
  return shape_pivot(std::move(*frame));
}

}  // namespace morvane::catalog
