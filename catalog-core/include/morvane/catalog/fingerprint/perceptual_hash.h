// The five perceptual fingerprints of a photo, always computed together from
// one picture (the 512-pixel pivot in a scan): pdq (33 bytes: the 256-bit PDQ
// hash and its quality in percent), p_hash, d_hash and wavelet (8 bytes each)
// and zernike (20 bytes). A field that cannot be produced is absent; the
// function never fails and is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

struct PerceptualHashes {
  std::optional<std::vector<std::uint8_t>> pdq;
  std::optional<std::vector<std::uint8_t>> p_hash;
  std::optional<std::vector<std::uint8_t>> d_hash;
  std::optional<std::vector<std::uint8_t>> wavelet;
  std::optional<std::vector<std::uint8_t>> zernike;
};

// A PDQ quality (percent, before rounding) below this leaves `pdq` absent.
inline constexpr float kMinPdqQualityPercent = 40.0f;

// rgb: tightly packed 8-bit RGB, 3 * width * height bytes.
PerceptualHashes compute_perceptual_hashes(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height);

// Any decoded picture: other layouts are first brought to 8-bit RGB with the
// standard conversion (alpha dropped; the pivot has none).
PerceptualHashes compute_perceptual_hashes(const DecodedImage& picture);

// round(0.299 R + 0.587 G + 0.114 B) per pixel, one byte each.
std::vector<std::uint8_t> grey_from_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height);

// The pdq field from a PDQ hash and its quality (0..1): absent below 40 %.
std::optional<std::vector<std::uint8_t>> pdq_field(const std::array<std::uint8_t, 32>& hash, float quality);

}  // namespace morvane::catalog
