// Turning a decoded image upright by its EXIF orientation, and reading that
// orientation from an EXIF block. The pixels move within their own buffer:
// a full-size picture is never held twice. Mirrors and the half turn swap
// pixels in place; the quarter turns transpose in place by following each
// cycle of the permutation, with one bit per pixel to mark the pixels
// already moved, then mirror as the orientation asks.
#include "morvane/catalog/media/orientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace morvane::catalog {
namespace {

template <unsigned Bpp>
struct Pixel {
  std::uint8_t b[Bpp];
};

template <unsigned Bpp>
void mirror_rows(Pixel<Bpp>* p, std::uint64_t w, std::uint64_t h) {
  for (std::uint64_t y = 0; y < h; ++y) std::reverse(p + y * w, p + (y + 1) * w);
}

template <unsigned Bpp>
void flip_rows(Pixel<Bpp>* p, std::uint64_t w, std::uint64_t h) {
  for (std::uint64_t y = 0; y < h / 2; ++y) std::swap_ranges(p + y * w, p + (y + 1) * w, p + (h - 1 - y) * w);
}

// Row-major w x h to row-major h x w: the pixel at (x, y) goes to (y, x).
template <unsigned Bpp>
void transpose(Pixel<Bpp>* p, std::uint64_t w, std::uint64_t h) {
  const std::uint64_t n = w * h;
  if (w == 1 || h == 1) return;  // the same bytes either way
  std::vector<std::uint64_t> moved((n + 63) / 64, 0);
  auto dest = [w, h](std::uint64_t i) { return (i % w) * h + i / w; };
  for (std::uint64_t start = 1; start + 1 < n; ++start) {
    if ((moved[start / 64] >> (start % 64) & 1) != 0) continue;
    Pixel<Bpp> carry = p[start];
    std::uint64_t i = start;
    do {
      const std::uint64_t j = dest(i);
      std::swap(carry, p[j]);
      moved[j / 64] |= std::uint64_t{1} << (j % 64);
      i = j;
    } while (i != start);
  }
}

template <unsigned Bpp>
void orient(DecodedImage& image, int orientation) {
  auto* p = reinterpret_cast<Pixel<Bpp>*>(image.bytes().data());
  const std::uint64_t w = image.width(), h = image.height();
  switch (orientation) {
    case 2: mirror_rows(p, w, h); return;               // (w-1-x, y)
    case 3: std::reverse(p, p + w * h); return;         // (w-1-x, h-1-y)
    case 4: flip_rows(p, w, h); return;                 // (x, h-1-y)
    default: break;
  }
  transpose(p, w, h);  // (y, x): orientation 5
  image.reshape(image.height(), image.width());
  switch (orientation) {
    case 6: mirror_rows(p, h, w); break;                // (h-1-y, x)
    case 7: std::reverse(p, p + w * h); break;          // (h-1-y, w-1-x)
    case 8: flip_rows(p, h, w); break;                  // (y, w-1-x)
    default: break;
  }
}

}  // namespace

DecodedImage apply_orientation(DecodedImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.empty()) return image;
  switch (bytes_per_pixel(image.format())) {
    case 1: orient<1>(image, orientation); break;
    case 2: orient<2>(image, orientation); break;
    case 3: orient<3>(image, orientation); break;
    case 4: orient<4>(image, orientation); break;
    case 6: orient<6>(image, orientation); break;
    case 8: orient<8>(image, orientation); break;
    case 12: orient<12>(image, orientation); break;
    case 16: orient<16>(image, orientation); break;
  }
  return image;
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
