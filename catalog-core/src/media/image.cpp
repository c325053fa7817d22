// The decoded image's storage and the allocation-limit check that every
// decoder runs before it allocates pixels.
#include "morvane/catalog/media/image.h"

#include <fmt/format.h>

#include <cstring>
#include <new>

namespace morvane::catalog {

// "unknown" is reached only for a value outside the listed enumerators.
const char* pixel_format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8: return "gray8";
    case PixelFormat::GrayAlpha8: return "gray-alpha8";
    case PixelFormat::Rgb8: return "rgb8";
    case PixelFormat::Rgba8: return "rgba8";
    case PixelFormat::Gray16: return "gray16";
    case PixelFormat::GrayAlpha16: return "gray-alpha16";
    case PixelFormat::Rgb16: return "rgb16";
    case PixelFormat::Rgba16: return "rgba16";
    case PixelFormat::Rgb32F: return "rgb32f";
    case PixelFormat::Rgba32F: return "rgba32f";
  }
  return "unknown";
}

CatalogResult<std::size_t> check_allocation_limit(std::uint32_t width, std::uint32_t height, PixelFormat f,
                                                  std::uint64_t limit) {
  // 2^32 * 2^32 overflows 64 bits, so multiply in 128.
  const unsigned __int128 need =
      static_cast<unsigned __int128>(width) * height * static_cast<unsigned __int128>(bytes_per_pixel(f));
  // The MiB figure in the message uses integer division, so a limit of 1.5 MiB prints as 1.
  if (need > limit) {
    return std::unexpected(CatalogError::image(
        fmt::format("a {} x {} {} image needs {} bytes, more than the {} MiB allocation limit", width, height,
                    pixel_format_name(f), static_cast<std::uint64_t>(need), limit / (1024 * 1024))));
  }
  // need is at most limit here, a 64-bit value, so the cast keeps it whole.
  return static_cast<std::size_t>(need);
}

namespace {

// calloc zero-fills the buffer, so fresh images start all zero; the GIF canvas relies on this for
// transparency.
std::uint8_t* zeroed(std::size_t bytes) {
  // calloc(0) may return null; keep a valid pointer for empty images.
  void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

CatalogResult<DecodedImage> DecodedImage::create(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                                 std::uint64_t limit) {
  // Every image made here passes the allocation limit before any memory is taken.
  auto bytes = check_allocation_limit(width, height, format, limit);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint8_t* p = zeroed(*bytes);
  if (p == nullptr) {
    return std::unexpected(CatalogError::image(fmt::format("out of memory for a {} x {} image", width, height)));
  }
  DecodedImage img;
  img.width_ = width;
  img.height_ = height;
  img.format_ = format;
  img.data_.reset(p);
  return img;
}

// Unlike create, this skips the allocation limit and reports failure by throwing std::bad_alloc.
// Sizes above half of SIZE_MAX are refused outright.
DecodedImage DecodedImage::allocate(std::uint32_t width, std::uint32_t height, PixelFormat format) {
  const unsigned __int128 need =
      static_cast<unsigned __int128>(width) * height * static_cast<unsigned __int128>(bytes_per_pixel(format));
  if (need > static_cast<unsigned __int128>(SIZE_MAX / 2)) throw std::bad_alloc();
  std::uint8_t* p = zeroed(static_cast<std::size_t>(need));
  if (p == nullptr) throw std::bad_alloc();
  DecodedImage img;
  img.width_ = width;
  img.height_ = height;
  img.format_ = format;
  img.data_.reset(p);
  return img;
}

// The copy goes through allocate, so cloning never hits the allocation limit but can throw; an
// empty image skips the memcpy.
DecodedImage DecodedImage::clone() const {
  DecodedImage copy = allocate(width_, height_, format_);
  if (size_bytes() != 0) std::memcpy(copy.data_.get(), data_.get(), size_bytes());
  return copy;
}

}  // namespace morvane::catalog
