// The Zernike moment signature: 153 bits, one per radial moment (n, m) of
// order up to 16 over the central disc of a 64 x 64 grey grid, set when the
// moment's magnitude exceeds the median of all 153. Also threshold_bits, the
// bit packing that every perceptual hash of the catalogue shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvane::catalog {

inline constexpr int kZernikeGridSide = 64;
inline constexpr int kZernikeMomentCount = 153;
inline constexpr std::size_t kZernikeSignatureBytes = 20;

// One bit per value, 1 when the value is strictly above the threshold; eight
// to a byte, value i in bit 7 - (i mod 8) of byte i / 8; ceil(n / 8) bytes.
std::vector<std::uint8_t> threshold_bits(std::span<const float> values, float threshold);
std::vector<std::uint8_t> threshold_bits(std::span<const double> values, double threshold);

// grid: 64 x 64 grey levels (0..255), row-major, row 0 on top. Nothing when
// the grid's population standard deviation is below 2 (a nearly uniform
// picture has no meaningful signature); otherwise 20 bytes.
std::optional<std::vector<std::uint8_t>> zernike_signature(std::span<const float> grid);

// The moment sums run four lanes at a time on processors with AVX, else in
// pairs; both give the same sums bit for bit. Passing false keeps them to
// pairs, true goes back to the widest; the result says whether the request
// could be met. For comparing the paths in tests and benchmarks.
bool allow_wide_vector_moments(bool allowed);

}  // namespace morvane::catalog
