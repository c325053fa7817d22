// Windows bitmaps (FFmpeg hands video frames over in this format): the
// OS/2 core header and the 40-, 52-, 56-, 108- and 124-byte info headers;
// 1, 4 and 8 bits with a palette (RLE4 / RLE8 included), 16 and 32 bits with
// default or explicit channel masks, 24 bits; bottom-up and top-down rows.
// The result is RGB, or RGBA when the header gives an alpha mask. Every
// offset and length is checked against the bytes at hand.
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "builtin_decoders.h"

namespace morvane::catalog::detail {
namespace {

CatalogError bmp_error(std::string_view what) { return CatalogError::image(fmt::format("bmp: {}", what)); }

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One channel of a masked pixel, scaled to 8 bits.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Mask(std::uint32_t m = 0) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      bits = std::popcount(m);
      if (bits > 8) {  // keep the top 8 bits of wide channels
        shift += bits - 8;
        bits = 8;
      }
    }
  }
  std::uint8_t get(std::uint32_t v) const {
    if (mask == 0) return 0;
    const std::uint32_t c = (v & mask) >> shift & ((1u << bits) - 1);
    if (bits == 8) return static_cast<std::uint8_t>(c);
    return static_cast<std::uint8_t>((c * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
  }
};

enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

// Expands RLE data into one palette index per pixel, rows bottom-up as stored.
bool expand_rle(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h, bool four,
                std::vector<std::uint8_t>& idx) {
  idx.assign(std::size_t{w} * h, 0);
  std::size_t p = 0;
  std::uint32_t x = 0, y = 0;
  auto put = [&](std::uint8_t v) {
    if (x < w && y < h) idx[std::size_t{y} * w + x] = v;
    ++x;
  };
  while (p + 1 < data.size() && y < h) {
    const std::uint8_t count = data[p], value = data[p + 1];
    p += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      if (p + 1 >= data.size()) return false;
      x += data[p];
      y += data[p + 1];
      p += 2;
    } else {  // absolute run of `value` pixels, padded to 16 bits
      const std::size_t n = four ? (value + 1u) / 2 : value;
      if (p + n > data.size()) return false;
      for (unsigned i = 0; i < value; ++i) {
        put(four ? (i % 2 == 0 ? data[p + i / 2] >> 4 : data[p + i / 2] & 15) : data[p + i]);
      }
      p += n + (n & 1);
    }
  }
  return true;  // a stream that stops early leaves the rest black
}

// What the file and info headers say, with the channel masks settled.
struct BmpHeader {
  std::uint32_t data_offset = 0;
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint32_t bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  std::size_t palette_entry = 4;  // bytes per palette entry: 3 after an OS/2 core header
  std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;

  bool paletted() const { return bpp == 1 || bpp == 4 || bpp == 8; }
  bool rle() const { return compression == kRle8 || compression == kRle4; }
  bool alpha() const { return amask != 0 && !paletted() && bpp != 24; }
};

// The fields of a 40-byte or larger info header, and the channel masks it
// gives or that follow it.
CatalogResult<void> read_info_header(std::span<const std::uint8_t> bytes, BmpHeader& out, std::int64_t& width,
                                     std::int64_t& height) {
  const std::uint8_t* b = bytes.data();
  const std::uint8_t* h = b + 14;
  if (out.header_size < 40) return std::unexpected(bmp_error("unsupported header"));
  width = static_cast<std::int32_t>(le32(h + 4));
  height = static_cast<std::int32_t>(le32(h + 8));
  out.bpp = le16(h + 14);
  out.compression = le32(h + 16);
  out.colours_used = le32(h + 32);
  if (out.compression == kBitfields || out.compression == kAlphaBitfields) {
    // Masks follow a 40-byte header, or sit inside a larger one.
    const std::size_t at = 14 + 40;
    const std::size_t need = out.compression == kAlphaBitfields ? 16 : 12;
    if (at + need > bytes.size()) return std::unexpected(bmp_error("truncated channel masks"));
    out.rmask = le32(b + at);
    out.gmask = le32(b + at + 4);
    out.bmask = le32(b + at + 8);
    if (out.compression == kAlphaBitfields || out.header_size >= 56) out.amask = le32(b + at + 12);
  } else if (out.header_size >= 56 && out.compression == kRgb && out.bpp == 32) {
    out.amask = le32(h + 52);  // V3+ header states an alpha mask
    if (out.amask != 0) {
      out.rmask = 0x00FF0000u;
      out.gmask = 0x0000FF00u;
      out.bmask = 0x000000FFu;
    }
  }
  return {};
}

CatalogResult<BmpHeader> parse_bmp_header(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* b = bytes.data();
  const std::size_t size = bytes.size();
  if (size < 26 || b[0] != 'B' || b[1] != 'M') return std::unexpected(bmp_error("not a bitmap"));
  BmpHeader out;
  out.data_offset = le32(b + 10);
  out.header_size = le32(b + 14);
  if (out.header_size < 12 || 14 + std::uint64_t{out.header_size} > size) {
    return std::unexpected(bmp_error("truncated header"));
  }
  std::int64_t width = 0, height = 0;
  if (out.header_size == 12) {  // OS/2 core header
    const std::uint8_t* h = b + 14;
    width = le16(h + 4);
    height = static_cast<std::int16_t>(le16(h + 6));
    out.bpp = le16(h + 10);
    out.palette_entry = 3;
  } else if (auto read = read_info_header(bytes, out, width, height); !read) {
    return std::unexpected(read.error());
  }
  out.top_down = height < 0;
  if (out.top_down) height = -height;
  if (width <= 0 || height <= 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
    return std::unexpected(bmp_error("invalid size"));
  }
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);

  const std::uint32_t bpp = out.bpp, compression = out.compression;
  if (!out.paletted() && bpp != 16 && bpp != 24 && bpp != 32) return std::unexpected(bmp_error("unsupported bit depth"));
  if ((compression == kRle8 && bpp != 8) || (compression == kRle4 && bpp != 4) || compression > kAlphaBitfields ||
      compression == 4 || compression == 5) {
    return std::unexpected(bmp_error("unsupported compression"));
  }
  if (compression == kRgb && bpp == 16) {
    out.rmask = 0x7C00;
    out.gmask = 0x03E0;
    out.bmask = 0x001F;
  } else if (compression == kRgb && bpp == 32 && out.amask == 0) {
    out.rmask = 0x00FF0000u;
    out.gmask = 0x0000FF00u;
    out.bmask = 0x000000FFu;
  }
  return out;
}

// The palette as RGB triples, all 2^bpp entries (unlisted or missing ones
// black).
std::vector<std::uint8_t> read_bmp_palette(std::span<const std::uint8_t> bytes, const BmpHeader& header) {
  const std::uint32_t max_colours = 1u << header.bpp;
  const std::uint32_t n =
      header.colours_used == 0 || header.colours_used > max_colours ? max_colours : header.colours_used;
  const std::size_t at = 14 + header.header_size + (header.compression == kBitfields && header.header_size == 40 ? 12 : 0);
  std::vector<std::uint8_t> palette(std::size_t{max_colours} * 3, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t e = at + i * header.palette_entry;
    if (e + 3 > bytes.size()) break;
    palette[3 * i] = bytes[e + 2];
    palette[3 * i + 1] = bytes[e + 1];
    palette[3 * i + 2] = bytes[e];
  }
  return palette;
}

bool decode_rle_rows(std::span<const std::uint8_t> data, const BmpHeader& header,
                     const std::vector<std::uint8_t>& palette, DecodedImage& image) {
  const std::uint32_t w = header.width, hgt = header.height;
  std::vector<std::uint8_t> idx;
  if (!expand_rle(data, w, hgt, header.compression == kRle4, idx)) return false;
  for (std::uint32_t y = 0; y < hgt; ++y) {
    const std::uint8_t* src = idx.data() + std::size_t{header.top_down ? y : hgt - 1 - y} * w;
    std::uint8_t* dst = image.row(y);
    for (std::uint32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * x, palette.data() + 3 * src[x], 3);
  }
  return true;
}

// One stored row of uncompressed pixels into one image row.
struct RowDecoder {
  const BmpHeader& header;
  const std::vector<std::uint8_t>& palette;
  const Mask mr{header.rmask}, mg{header.gmask}, mb{header.bmask}, ma{header.amask};
  const bool alpha = header.alpha();

  void decode(const std::uint8_t* src, std::uint8_t* dst) const {
    const std::uint32_t w = header.width, bpp = header.bpp;
    switch (bpp) {
      case 24:
        for (std::uint32_t x = 0; x < w; ++x, src += 3, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
        break;
      case 32:
      case 16: {
        const unsigned channels = alpha ? 4 : 3;
        for (std::uint32_t x = 0; x < w; ++x, dst += channels) {
          const std::uint32_t v = bpp == 32 ? le32(src + 4 * x) : le16(src + 2 * x);
          dst[0] = mr.get(v);
          dst[1] = mg.get(v);
          dst[2] = mb.get(v);
          if (alpha) dst[3] = ma.get(v);
        }
        break;
      }
      default: {
        const unsigned per_byte = 8 / bpp, mask = (1u << bpp) - 1;
        for (std::uint32_t x = 0; x < w; ++x, dst += 3) {
          const unsigned shift = 8 - bpp * (x % per_byte + 1);
          const unsigned i = (src[x / per_byte] >> shift) & mask;
          std::memcpy(dst, palette.data() + 3 * i, 3);
        }
      }
    }
  }
};

void decode_uncompressed_rows(std::span<const std::uint8_t> data, const BmpHeader& header,
                              const std::vector<std::uint8_t>& palette, DecodedImage& image) {
  const std::uint32_t hgt = header.height;
  const std::uint64_t stride = (std::uint64_t{header.width} * header.bpp + 31) / 32 * 4;
  const RowDecoder rows{header, palette};
  // A short file keeps the rows it has; the rest stays black, as viewers show it.
  for (std::uint32_t row = 0; row < hgt; ++row) {
    const std::uint64_t at = stride * row;
    if (at + stride > data.size()) break;
    rows.decode(data.data() + at, image.row(header.top_down ? row : hgt - 1 - row));
  }
}

// The rows of an open file, read one at a time.
bool decode_uncompressed_file_rows(const ImageInput& input, const BmpHeader& header,
                                   const std::vector<std::uint8_t>& palette, DecodedImage& image) {
  const std::uint32_t hgt = header.height;
  const std::uint64_t stride = (std::uint64_t{header.width} * header.bpp + 31) / 32 * 4;
  const RowDecoder rows{header, palette};
  std::vector<std::uint8_t> line(static_cast<std::size_t>(stride));
  for (std::uint32_t row = 0; row < hgt; ++row) {
    const std::int64_t got = input.read_at(header.data_offset + stride * row, line.data(), line.size());
    if (got < 0) return false;
    if (static_cast<std::uint64_t>(got) < stride) break;
    rows.decode(line.data(), image.row(header.top_down ? row : hgt - 1 - row));
  }
  return true;
}

CatalogResult<DecodedPicture> decode_bmp_bytes(std::span<const std::uint8_t> bytes) {
  auto header = parse_bmp_header(bytes);
  if (!header) return std::unexpected(header.error());
  auto image = DecodedImage::create(header->width, header->height,
                                    header->alpha() ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
  if (!image) return std::unexpected(image.error());
  std::vector<std::uint8_t> palette;
  if (header->paletted()) palette = read_bmp_palette(bytes, *header);
  if (header->data_offset >= bytes.size()) return std::unexpected(bmp_error("no pixel data"));
  const std::span<const std::uint8_t> data = bytes.subspan(header->data_offset);
  if (header->rle()) {
    if (!decode_rle_rows(data, *header, palette, *image)) return std::unexpected(bmp_error("damaged RLE data"));
  } else {
    decode_uncompressed_rows(data, *header, palette, *image);
  }
  DecodedPicture out;
  out.full_width = header->width;
  out.full_height = header->height;
  out.image = std::move(*image);
  return out;
}

// An open file: its headers and palette are read first, then the pixel
// rows one at a time (an RLE stream, whose rows have no fixed place, whole).
CatalogResult<DecodedPicture> decode_bmp_file(const ImageInput& input) {
  std::uint8_t start[18];
  if (input.read_at(0, start, sizeof start) != static_cast<std::int64_t>(sizeof start)) {
    return std::unexpected(bmp_error("not a bitmap"));
  }
  // Everything before the pixels that the header and palette may take.
  const std::uint64_t head_end = 14 + std::uint64_t{le32(start + 14)} + 16 + 256 * 4;
  auto head = input.read_range(0, head_end);
  if (!head) return std::unexpected(head.error());
  auto header = parse_bmp_header(*head);
  if (!header) return std::unexpected(header.error());
  auto image = DecodedImage::create(header->width, header->height,
                                    header->alpha() ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
  if (!image) return std::unexpected(image.error());
  std::vector<std::uint8_t> palette;
  if (header->paletted()) palette = read_bmp_palette(*head, *header);
  head = std::vector<std::uint8_t>{};
  if (header->data_offset >= input.size()) return std::unexpected(bmp_error("no pixel data"));
  if (header->rle()) {
    auto data = input.read_range(header->data_offset, input.size());
    if (!data) return std::unexpected(data.error());
    if (!decode_rle_rows(*data, *header, palette, *image)) return std::unexpected(bmp_error("damaged RLE data"));
  } else if (!decode_uncompressed_file_rows(input, *header, palette, *image)) {
    return std::unexpected(bmp_error("the file cannot be read"));
  }
  DecodedPicture out;
  out.full_width = header->width;
  out.full_height = header->height;
  out.image = std::move(*image);
  return out;
}

}  // namespace

CatalogResult<DecodedPicture> decode_bmp(const ImageInput& input) {
  return input.in_memory() ? decode_bmp_bytes(input.bytes()) : decode_bmp_file(input);
}

}  // namespace morvane::catalog::detail
