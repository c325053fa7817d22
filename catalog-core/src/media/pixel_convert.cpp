// Pixel layout conversions: one pass per image, the source layout resolved
// once outside the loop (templates over sample type and channel count).
#include "morvane/catalog/media/pixel_convert.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace morvane::catalog {
namespace {

inline std::uint8_t to8(std::uint8_t v) { return v; }
// Divides by 257 with rounding, since 65535 / 257 is exactly 255; for example, 32896 gives (32896
// + 128) / 257 = 128.
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) + 128) / 257); }
inline std::uint8_t to8(float v) {
  // A comparison with NaN is false, so negatives, zero and NaN all give 0. Values at or above 1
  // clamp to 255, and the rest round, so 0.5 becomes 127.5 and then 128.
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::round(v * 255.0f));
}

// Calls body(r, g, b, a) with 8-bit values for every pixel, in order.
template <class T, unsigned C, class Body>
void each_pixel8(const DecodedImage& image, Body&& body) {
  const auto* p = reinterpret_cast<const T*>(image.bytes().data());
  // The loop treats the buffer as width x height pixels of C samples each, packed back to back,
  // and steps p by C per pixel.
  const std::size_t n = std::size_t{image.width()} * image.height();
  for (std::size_t i = 0; i < n; ++i, p += C) {
    if constexpr (C == 1) {
      const std::uint8_t v = to8(p[0]);
      // Gray is repeated into r, g and b, with opaque alpha when the source has none.
      body(v, v, v, std::uint8_t{255});
    } else if constexpr (C == 2) {
      const std::uint8_t v = to8(p[0]);
      body(v, v, v, to8(p[1]));
    } else if constexpr (C == 3) {
      body(to8(p[0]), to8(p[1]), to8(p[2]), std::uint8_t{255});
    } else {
      body(to8(p[0]), to8(p[1]), to8(p[2]), to8(p[3]));
    }
  }
}

template <class Body>
void dispatch8(const DecodedImage& image, Body&& body) {
  // The format is resolved once per image, so the per-pixel loop in each_pixel8 runs without a
  // format branch.
  switch (image.format()) {
    case PixelFormat::Gray8: return each_pixel8<std::uint8_t, 1>(image, body);
    case PixelFormat::GrayAlpha8: return each_pixel8<std::uint8_t, 2>(image, body);
    case PixelFormat::Rgb8: return each_pixel8<std::uint8_t, 3>(image, body);
    case PixelFormat::Rgba8: return each_pixel8<std::uint8_t, 4>(image, body);
    case PixelFormat::Gray16: return each_pixel8<std::uint16_t, 1>(image, body);
    case PixelFormat::GrayAlpha16: return each_pixel8<std::uint16_t, 2>(image, body);
    case PixelFormat::Rgb16: return each_pixel8<std::uint16_t, 3>(image, body);
    case PixelFormat::Rgba16: return each_pixel8<std::uint16_t, 4>(image, body);
    case PixelFormat::Rgb32F: return each_pixel8<float, 3>(image, body);
    case PixelFormat::Rgba32F: return each_pixel8<float, 4>(image, body);
  }
}

template <class T, unsigned C>
void luma_of(const DecodedImage& image, std::uint8_t* out) {
  const auto* p = reinterpret_cast<const T*>(image.bytes().data());
  const std::size_t n = std::size_t{image.width()} * image.height();
  for (std::size_t i = 0; i < n; ++i, p += C) {
    // Gray sources keep their gray sample, and any alpha sample is ignored.
    if constexpr (C <= 2) {
      out[i] = to8(p[0]);
    } else if constexpr (std::is_same_v<T, float>) {
      out[i] = to8(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
    } else {
      // Integer Rec. 709 weights, rounded, in the source's depth first.
      const std::uint64_t l = (2126ull * p[0] + 7152ull * p[1] + 722ull * p[2] + 5000) / 10000;
      out[i] = to8(static_cast<T>(l));
    }
  }
}

}  // namespace

DecodedImage to_rgb8(const DecodedImage& image) {
  DecodedImage out = DecodedImage::allocate(image.width(), image.height(), PixelFormat::Rgb8);
  // A same-format source is copied byte for byte, and the size test skips memcpy for an empty
  // image.
  if (image.format() == PixelFormat::Rgb8) {
    if (image.size_bytes() != 0) std::memcpy(out.bytes().data(), image.bytes().data(), image.size_bytes());
    return out;
  }
  std::uint8_t* d = out.bytes().data();
  // Alpha is dropped, not blended; flatten_to_rgb8 is the path that composites.
  dispatch8(image, [&d](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d += 3;
  });
  return out;
}

DecodedImage to_rgba8(const DecodedImage& image) {
  DecodedImage out = DecodedImage::allocate(image.width(), image.height(), PixelFormat::Rgba8);
  if (image.format() == PixelFormat::Rgba8) {
    if (image.size_bytes() != 0) std::memcpy(out.bytes().data(), image.bytes().data(), image.size_bytes());
    return out;
  }
  std::uint8_t* d = out.bytes().data();
  dispatch8(image, [&d](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
    d += 4;
  });
  return out;
}

DecodedImage to_gray8(const DecodedImage& image) {
  DecodedImage out = DecodedImage::allocate(image.width(), image.height(), PixelFormat::Gray8);
  std::uint8_t* d = out.bytes().data();
  // Unlike the RGB paths, no format is copied directly: Gray8 also goes through luma_of, which
  // converts each sample on its own.
  switch (image.format()) {
    case PixelFormat::Gray8: luma_of<std::uint8_t, 1>(image, d); break;
    case PixelFormat::GrayAlpha8: luma_of<std::uint8_t, 2>(image, d); break;
    case PixelFormat::Rgb8: luma_of<std::uint8_t, 3>(image, d); break;
    case PixelFormat::Rgba8: luma_of<std::uint8_t, 4>(image, d); break;
    case PixelFormat::Gray16: luma_of<std::uint16_t, 1>(image, d); break;
    case PixelFormat::GrayAlpha16: luma_of<std::uint16_t, 2>(image, d); break;
    case PixelFormat::Rgb16: luma_of<std::uint16_t, 3>(image, d); break;
    case PixelFormat::Rgba16: luma_of<std::uint16_t, 4>(image, d); break;
    case PixelFormat::Rgb32F: luma_of<float, 3>(image, d); break;
    case PixelFormat::Rgba32F: luma_of<float, 4>(image, d); break;
  }
  return out;
}

DecodedImage flatten_to_rgb8(const DecodedImage& image) {
  // A source without alpha gives exactly what to_rgb8 gives.
  if (!has_alpha(image.format())) return to_rgb8(image);
  DecodedImage out = DecodedImage::allocate(image.width(), image.height(), PixelFormat::Rgb8);
  std::uint8_t* d = out.bytes().data();
  dispatch8(image, [&d](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // Blends over white as (c * a + 255 * (255 - a)) / 255 with truncation. For example, c = 0 and
    // a = 128 gives 32385 / 255 = 127, a = 255 keeps c, and a = 0 gives 255.
    const unsigned white = 255u * (255u - a);
    d[0] = static_cast<std::uint8_t>((r * unsigned{a} + white) / 255u);
    d[1] = static_cast<std::uint8_t>((g * unsigned{a} + white) / 255u);
    d[2] = static_cast<std::uint8_t>((b * unsigned{a} + white) / 255u);
    d += 3;
  });
  return out;
}

}  // namespace morvane::catalog
