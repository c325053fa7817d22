// The PDQ perceptual hash (the published algorithm): luminance, a two-pass
// Jarosz box filter, decimation to 64 x 64, a 16 x 16 cosine transform without
// its zero-frequency row and column, and a median threshold. The hash is kept
// in PDQ's standard bit order: bit k = 16 i + j (i vertical, j horizontal
// frequency) is bit k of a 256-bit number written most significant byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace morvane::catalog {

inline constexpr int kPdqBufferSide = 64;

struct PdqHash {
  // Most significant byte first, as in PDQ's 64-digit hexadecimal form.
  std::array<std::uint8_t, 32> bits{};
  // Sum over the 64 x 64 luminance buffer of |neighbour difference| / 255,
  // divided by 90 and capped at 1.
  float quality = 0.0f;

  std::string to_hex() const;
};

// Hashes a tightly packed 8-bit RGB picture (3 * width * height bytes).
// width and height must be at least 1.
PdqHash pdq_hash_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

// The bit count in which two hashes differ.
int pdq_hamming_distance(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);

}  // namespace morvane::catalog
