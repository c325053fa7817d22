// WebP through libwebp: a still picture straight into our buffer (RGB, or
// RGBA when the file has alpha); an animation gives its first frame, fully
// composed, as RGBA. The EXIF chunk, when present, gives the orientation.
#include <cstring>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "builtin_decoders.h"
#include "morvane/catalog/media/orientation.h"

namespace morvane::catalog::detail {
namespace {

std::uint8_t webp_orientation(const WebPData& data) {
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return 1;
  std::uint8_t orientation = 1;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    orientation = exif_orientation({it.chunk.bytes, it.chunk.size});
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

CatalogResult<DecodedPicture> first_frame(const WebPData& data, std::uint32_t w, std::uint32_t h) {
  auto image = DecodedImage::create(w, h, PixelFormat::Rgba8);
  if (!image) return std::unexpected(image.error());
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return std::unexpected(CatalogError::image("webp: version mismatch"));
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
  if (dec == nullptr) return std::unexpected(CatalogError::image("webp: the animation cannot be read"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  WebPAnimInfo info;
  const bool ok = WebPAnimDecoderGetInfo(dec, &info) && info.canvas_width == w && info.canvas_height == h &&
                  WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame != nullptr;
  if (ok) std::memcpy(image->bytes().data(), frame, image->size_bytes());
  WebPAnimDecoderDelete(dec);
  if (!ok) return std::unexpected(CatalogError::image("webp: the first frame cannot be decoded"));
  DecodedPicture out;
  out.image = std::move(*image);
  return out;
}

}  // namespace

CatalogResult<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) {
    return std::unexpected(CatalogError::image(fmt::format("webp: the header cannot be read (status {})",
                                                           static_cast<int>(status))));
  }
  const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
  const WebPData data{bytes.data(), bytes.size()};
  DecodedPicture out;
  if (features.has_animation) {
    auto frame = first_frame(data, w, h);
    if (!frame) return frame;
    out = std::move(*frame);
  } else {
    auto image = DecodedImage::create(w, h, features.has_alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
    if (!image) return std::unexpected(image.error());
    const std::size_t stride = image->row_bytes();
    std::uint8_t* got = features.has_alpha
                            ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->bytes().data(), image->size_bytes(),
                                                 static_cast<int>(stride))
                            : WebPDecodeRGBInto(bytes.data(), bytes.size(), image->bytes().data(), image->size_bytes(),
                                                static_cast<int>(stride));
    if (got == nullptr) return std::unexpected(CatalogError::image("webp: the picture cannot be decoded"));
    out.image = std::move(*image);
  }
  out.full_width = w;
  out.full_height = h;
  // Only the extended layout (VP8X) can carry EXIF; its flags say whether it does.
  if (bytes.size() >= 21 && std::memcmp(bytes.data() + 12, "VP8X", 4) == 0 && (bytes[20] & 0x08) != 0) {
    out.orientation = webp_orientation(data);
  }
  return out;
}

}  // namespace morvane::catalog::detail
