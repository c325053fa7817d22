// WebP through libwebp: a still picture straight into our buffer (RGB, or
// RGBA when the file has alpha); an animation gives its first frame, fully
// composed, as RGBA. The EXIF chunk, when present, gives the orientation.
// An open file is decoded as it is read (see decode_webp_file).
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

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

CatalogResult<DecodedPicture> decode_webp_bytes(std::span<const std::uint8_t> bytes) {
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

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct ChunkPlace {
  std::uint64_t offset = 0;  // of the chunk's header
  std::uint32_t size = 0;    // of its payload
};

// The first chunk after the RIFF header whose tag is one of `tags`, found
// from chunk headers alone (no payload is read).
std::optional<ChunkPlace> find_chunk(const ImageInput& input, std::initializer_list<std::string_view> tags) {
  std::uint64_t at = 12;
  for (int i = 0; i < 4096; ++i) {
    std::uint8_t header[8];
    if (input.read_at(at, header, sizeof header) != static_cast<std::int64_t>(sizeof header)) return std::nullopt;
    const std::string_view tag(reinterpret_cast<const char*>(header), 4);
    const ChunkPlace place{at, le32(header + 4)};
    for (std::string_view t : tags) {
      if (tag == t) return place;
    }
    at += 8 + std::uint64_t{place.size} + (place.size & 1);
  }
  return std::nullopt;
}

// The orientation from the file's first EXIF chunk, read on its own.
std::uint8_t file_orientation(const ImageInput& input) {
  constexpr std::uint32_t kMaxExifBytes = 16u << 20;
  const auto chunk = find_chunk(input, {"EXIF"});
  if (!chunk || chunk->size > kMaxExifBytes) return 1;
  auto exif = input.read_range(chunk->offset + 8, chunk->offset + 8 + chunk->size);
  if (!exif || exif->size() != chunk->size) return 1;
  return exif_orientation(*exif);
}

// A still picture from an open file: the headers up to the image data are
// read to learn its layout, then the file goes through libwebp's
// incremental decoder a piece at a time, straight into our buffer. An
// animation (its decoder needs every byte) and headers libwebp finds
// incomplete are read whole and decoded as bytes in memory.
CatalogResult<DecodedPicture> decode_webp_file(const ImageInput& input) {
  constexpr std::uint64_t kHeaderBytes = 64;
  constexpr std::size_t kPieceBytes = 1u << 20;
  const auto image_chunk = find_chunk(input, {"VP8 ", "VP8L"});
  auto head = input.read_range(0, (image_chunk ? image_chunk->offset : 0) + kHeaderBytes);
  if (!head) return std::unexpected(head.error());
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
  const bool animated = status == VP8_STATUS_OK && features.has_animation;
  if (animated || (status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() < input.size())) {
    auto whole = input.read_range(0, input.size());
    if (!whole) return std::unexpected(whole.error());
    return decode_webp_bytes(*whole);
  }
  if (status != VP8_STATUS_OK) {
    return std::unexpected(CatalogError::image(fmt::format("webp: the header cannot be read (status {})",
                                                           static_cast<int>(status))));
  }
  const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
  auto image = DecodedImage::create(w, h, features.has_alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
  if (!image) return std::unexpected(image.error());
  const bool has_exif = head->size() >= 21 && std::memcmp(head->data() + 12, "VP8X", 4) == 0 && ((*head)[20] & 0x08) != 0;
  head = std::vector<std::uint8_t>{};

  WebPIDecoder* decoder = WebPINewRGB(features.has_alpha ? MODE_RGBA : MODE_RGB, image->bytes().data(),
                                      image->size_bytes(), static_cast<int>(image->row_bytes()));
  if (decoder == nullptr) return std::unexpected(CatalogError::image("webp: out of memory"));
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(kPieceBytes);
  } catch (const std::bad_alloc&) {
    WebPIDelete(decoder);
    throw;
  }
  status = VP8_STATUS_SUSPENDED;
  bool read_failed = false;
  for (std::uint64_t at = 0; status == VP8_STATUS_SUSPENDED && at < input.size();) {
    const std::int64_t got = input.read_at(at, piece.data(), piece.size());
    if (got <= 0) {
      read_failed = got < 0;
      break;
    }
    at += static_cast<std::uint64_t>(got);
    status = WebPIAppend(decoder, piece.data(), static_cast<std::size_t>(got));
  }
  WebPIDelete(decoder);
  if (read_failed) return std::unexpected(CatalogError::image("webp: the file cannot be read"));
  if (status != VP8_STATUS_OK) return std::unexpected(CatalogError::image("webp: the picture cannot be decoded"));
  DecodedPicture out;
  out.image = std::move(*image);
  out.full_width = w;
  out.full_height = h;
  if (has_exif) out.orientation = file_orientation(input);
  return out;
}

}  // namespace

CatalogResult<DecodedPicture> decode_webp(const ImageInput& input) {
  return input.in_memory() ? decode_webp_bytes(input.bytes()) : decode_webp_file(input);
}

}  // namespace morvane::catalog::detail
