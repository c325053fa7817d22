// Preparing the SSCD input square.
//
// Invariants: the result is always Rgb8 288 x 288; pictures are shrunk
// before cropping only when their short side exceeds the bound, never
// enlarged there; the environment is read once per process.
#include "morvane/catalog/inference/descriptor_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/inference/sscd_descriptor.h"

namespace morvane::catalog {
namespace {

constexpr std::uint32_t kSide = static_cast<std::uint32_t>(kSscdSide);

// round(side x scale) in single precision, halves away from zero, limited
// to 32 bits and at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
  const float product = static_cast<float>(side) * scale;
  const double rounded = std::clamp(static_cast<double>(std::round(product)), 0.0, 4294967295.0);
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(rounded), 1);
}

DecodedImage crop(const DecodedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  DecodedImage out = DecodedImage::allocate(w, h, image.format());
  if (w == 0 || h == 0) return out;
  const std::size_t bpp = bytes_per_pixel(image.format());
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), image.row(y0 + y) + x0 * bpp, w * bpp);
  return out;
}

}  // namespace

std::uint32_t parse_sscd_bottleneck(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return kDefaultSscdBottleneck;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultSscdBottleneck;
  }
  std::uint32_t bound = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bound);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return kDefaultSscdBottleneck;
  return bound;
}

std::uint32_t sscd_bottleneck() {
  static const std::uint32_t bound = [] {
    const char* v = std::getenv("MORVANE_SSCD_BOTTLENECK");
    return parse_sscd_bottleneck(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return bound;
}

DecodedImage prepare_descriptor_input(const DecodedImage& image) {
  return prepare_descriptor_input(image, sscd_bottleneck());
}

DecodedImage prepare_descriptor_input(const DecodedImage& image, std::uint32_t bottleneck) {
  DecodedImage rgb = to_rgb8(image);

  const std::uint32_t short_side = std::min(rgb.width(), rgb.height());
  if (bottleneck != 0 && short_side > bottleneck) {
    const float scale = static_cast<float>(bottleneck) / static_cast<float>(short_side);
    rgb = resize_image(rgb, scaled_side(rgb.width(), scale), scaled_side(rgb.height(), scale),
                       ResampleFilter::Triangle);
  }

  const std::uint32_t w = rgb.width();
  const std::uint32_t h = rgb.height();
  const std::uint32_t side = std::max<std::uint32_t>(std::min(w, h), 1);
  const std::uint32_t x0 = w >= side ? (w - side) / 2 : 0;
  const std::uint32_t y0 = h >= side ? (h - side) / 2 : 0;
  DecodedImage square = crop(rgb, x0, y0, std::min(side, w - x0), std::min(side, h - y0));

  if (square.width() == kSide && square.height() == kSide) return square;
  // resize_image gives an all-black target for a source with a zero side.
  return resize_image(square, kSide, kSide, ResampleFilter::Triangle);
}

}  // namespace morvane::catalog
