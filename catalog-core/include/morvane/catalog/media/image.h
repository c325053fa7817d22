// The decoded image: width, height and packed pixel rows (top row first) in
// one of ten layouts: grey, grey with alpha, RGB and RGBA at 8 or 16 bits per
// channel, and RGB / RGBA as 32-bit floats (0.0 black .. 1.0 full).
//
// Invariants: the pixel buffer holds exactly width x height x bytes_per_pixel
// bytes, rows have no padding, and no image whose pixels need more than
// kImageAllocationLimit bytes is ever allocated (create() refuses it before
// touching memory, so a forged header cannot make the process allocate).
// 16-bit samples are native-endian uint16_t, float samples native float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

enum class PixelFormat : std::uint8_t {
  Gray8,
  GrayAlpha8,
  Rgb8,
  Rgba8,
  Gray16,
  GrayAlpha16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
};

// Every decode allocates at most this many bytes of pixels (512 MiB).
inline constexpr std::uint64_t kImageAllocationLimit = 536870912;

constexpr unsigned channel_count(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
    case PixelFormat::Gray16: return 1;
    case PixelFormat::GrayAlpha8:
    case PixelFormat::GrayAlpha16: return 2;
    case PixelFormat::Rgb8:
    case PixelFormat::Rgb16:
    case PixelFormat::Rgb32F: return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba16:
    case PixelFormat::Rgba32F: return 4;
  }
  return 0;
}

constexpr unsigned bytes_per_channel(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
    case PixelFormat::GrayAlpha8:
    case PixelFormat::Rgb8:
    case PixelFormat::Rgba8: return 1;
    case PixelFormat::Gray16:
    case PixelFormat::GrayAlpha16:
    case PixelFormat::Rgb16:
    case PixelFormat::Rgba16: return 2;
    case PixelFormat::Rgb32F:
    case PixelFormat::Rgba32F: return 4;
  }
  return 0;
}

constexpr unsigned bytes_per_pixel(PixelFormat f) { return channel_count(f) * bytes_per_channel(f); }

constexpr bool has_alpha(PixelFormat f) {
  return f == PixelFormat::GrayAlpha8 || f == PixelFormat::Rgba8 || f == PixelFormat::GrayAlpha16 ||
         f == PixelFormat::Rgba16 || f == PixelFormat::Rgba32F;
}

constexpr bool is_float(PixelFormat f) { return f == PixelFormat::Rgb32F || f == PixelFormat::Rgba32F; }

// "rgb8", "gray16", ...: for messages and test names.
const char* pixel_format_name(PixelFormat f);

// Bytes that width x height pixels of format f need, or an Image error when
// that exceeds limit. The product is computed without overflow.
CatalogResult<std::size_t> check_allocation_limit(std::uint32_t width, std::uint32_t height, PixelFormat f,
                                                  std::uint64_t limit = kImageAllocationLimit);

class DecodedImage {
 public:
  DecodedImage() = default;
  DecodedImage(DecodedImage&&) noexcept = default;
  DecodedImage& operator=(DecodedImage&&) noexcept = default;
  // Copies are explicit (clone) so that a pixel buffer is never copied by accident.
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;

  // A zero-filled image; fails with an Image error when it would break the
  // allocation limit (nothing allocated then) or when memory runs out.
  static CatalogResult<DecodedImage> create(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                            std::uint64_t limit = kImageAllocationLimit);

  // A zero-filled image without the limit check, for results derived from an
  // image already in memory (conversions, resizes to a bounded size). Throws
  // std::bad_alloc when memory runs out.
  static DecodedImage allocate(std::uint32_t width, std::uint32_t height, PixelFormat format);

  DecodedImage clone() const;

  // The same buffer read as width x height pixels of the same layout; the
  // pixel count must not change (a turn in place swaps the sides).
  void reshape(std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t{width} * height != std::uint64_t{width_} * height_) std::abort();
    width_ = width;
    height_ = height;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  std::size_t row_bytes() const { return std::size_t{width_} * bytes_per_pixel(format_); }
  std::size_t size_bytes() const { return row_bytes() * height_; }

  // Raw bytes of the whole buffer, and typed views for the sample kind.
  std::span<std::uint8_t> bytes() { return {data_.get(), size_bytes()}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_bytes()}; }
  std::uint8_t* row(std::uint32_t y) { return data_.get() + y * row_bytes(); }
  const std::uint8_t* row(std::uint32_t y) const { return data_.get() + y * row_bytes(); }
  std::uint16_t* data16() { return reinterpret_cast<std::uint16_t*>(data_.get()); }
  const std::uint16_t* data16() const { return reinterpret_cast<const std::uint16_t*>(data_.get()); }
  float* data32f() { return reinterpret_cast<float*>(data_.get()); }
  const float* data32f() const { return reinterpret_cast<const float*>(data_.get()); }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelFormat format_ = PixelFormat::Rgb8;
  // malloc'd (not new[]) so the same storage may hold uint16_t or float samples.
  std::unique_ptr<std::uint8_t, FreeDeleter> data_;
};

}  // namespace morvane::catalog
