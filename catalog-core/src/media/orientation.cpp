// Turning a decoded image upright by its EXIF orientation, and reading that
// orientation from an EXIF block. The transform is one pass: every source
// pixel is copied once to a destination reached by two fixed strides.
#include "morvane/catalog/media/orientation.h"

#include <cstring>

namespace morvane::catalog {
namespace {

// dest(x, y) = origin + x * step_x + y * step_y, in pixels.
template <unsigned Bpp>
void remap(const DecodedImage& src, DecodedImage& dst, std::int64_t origin, std::int64_t step_x,
           std::int64_t step_y) {
  const std::uint8_t* s = src.bytes().data();
  std::uint8_t* d = dst.bytes().data();
  const std::uint32_t w = src.width(), h = src.height();
  for (std::uint32_t y = 0; y < h; ++y) {
    std::int64_t at = origin + step_y * y;
    for (std::uint32_t x = 0; x < w; ++x, s += Bpp, at += step_x) {
      std::memcpy(d + at * Bpp, s, Bpp);
    }
  }
}

}  // namespace

DecodedImage apply_orientation(DecodedImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.empty()) return image;
  const std::int64_t w = image.width(), h = image.height();
  const bool swap = orientation >= 5;
  DecodedImage out = DecodedImage::allocate(swap ? image.height() : image.width(),
                                            swap ? image.width() : image.height(), image.format());
  const std::int64_t ow = out.width();
  std::int64_t origin = 0, sx = 1, sy = ow;
  switch (orientation) {
    case 2: origin = w - 1, sx = -1, sy = ow; break;                  // (w-1-x, y)
    case 3: origin = (h - 1) * ow + (w - 1), sx = -1, sy = -ow; break;  // (w-1-x, h-1-y)
    case 4: origin = (h - 1) * ow, sx = 1, sy = -ow; break;           // (x, h-1-y)
    case 5: origin = 0, sx = ow, sy = 1; break;                       // (y, x)
    case 6: origin = h - 1, sx = ow, sy = -1; break;                  // (h-1-y, x)
    case 7: origin = (w - 1) * ow + (h - 1), sx = -ow, sy = -1; break;  // (h-1-y, w-1-x)
    case 8: origin = (w - 1) * ow, sx = -ow, sy = 1; break;           // (y, w-1-x)
  }
  switch (bytes_per_pixel(image.format())) {
    case 1: remap<1>(image, out, origin, sx, sy); break;
    case 2: remap<2>(image, out, origin, sx, sy); break;
    case 3: remap<3>(image, out, origin, sx, sy); break;
    case 4: remap<4>(image, out, origin, sx, sy); break;
    case 6: remap<6>(image, out, origin, sx, sy); break;
    case 8: remap<8>(image, out, origin, sx, sy); break;
    case 12: remap<12>(image, out, origin, sx, sy); break;
    case 16: remap<16>(image, out, origin, sx, sy); break;
  }
  return out;
}

std::uint8_t exif_orientation(std::span<const std::uint8_t> exif) {
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 8) return 1;
  bool little;
  if (exif[0] == 'I' && exif[1] == 'I') little = true;
  else if (exif[0] == 'M' && exif[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? exif[at] | (exif[at + 1] << 8) : (exif[at] << 8) | exif[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const std::size_t ifd = u32(4);
  if (ifd + 2 > exif.size()) return 1;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    if (e + 12 > exif.size()) return 1;
    if (u16(e) != 0x0112) continue;
    const std::uint32_t type = u16(e + 2);
    std::uint32_t v = 0;
    if (type == 3) v = u16(e + 8);         // SHORT
    else if (type == 4) v = u32(e + 8);    // LONG, seen in the wild
    else return 1;
    return v >= 1 && v <= 8 ? static_cast<std::uint8_t>(v) : 1;
  }
  return 1;
}

}  // namespace morvane::catalog
