// Zernike moment signature of a 64 x 64 grey grid. The moment list, the
// factorial table and the disc samples are rebuilt on every call: the function
// stays pure and several workers may call it at once.
#include "morvane/catalog/fingerprint/zernike.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace morvane::catalog {
namespace {

constexpr int kMaxOrder = 16;
constexpr float kMinDeviation = 2.0f;

template <class T>
std::vector<std::uint8_t> pack_bits(std::span<const T> values, T threshold) {
  std::vector<std::uint8_t> out((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] > threshold) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  return out;
}

struct DiscSample {
  double rho;
  double theta;
  double value;
};

// (n, m) in signature order: for each order n, m = n mod 2 .. n step 2, and
// the negative repetition right after each positive one.
std::vector<std::pair<int, int>> moment_list() {
  std::vector<std::pair<int, int>> out;
  for (int n = 0; n <= kMaxOrder; ++n)
    for (int m = n % 2; m <= n; m += 2) {
      out.emplace_back(n, m);
      if (m > 0) out.emplace_back(n, -m);
    }
  return out;
}

}  // namespace

std::vector<std::uint8_t> threshold_bits(std::span<const float> values, float threshold) {
  return pack_bits(values, threshold);
}

std::vector<std::uint8_t> threshold_bits(std::span<const double> values, double threshold) {
  return pack_bits(values, threshold);
}

std::optional<std::vector<std::uint8_t>> zernike_signature(std::span<const float> grid) {
  constexpr int kCells = kZernikeGridSide * kZernikeGridSide;
  if (grid.size() != static_cast<std::size_t>(kCells)) return std::nullopt;

  float sum = 0.0f;
  for (float v : grid) sum += v;
  const float mean = sum / static_cast<float>(kCells);
  float squares = 0.0f;
  for (float v : grid) squares += (v - mean) * (v - mean);
  if (std::sqrt(squares / static_cast<float>(kCells)) < kMinDeviation) return std::nullopt;

  std::vector<DiscSample> samples;
  samples.reserve(3228);
  for (int y = 0; y < kZernikeGridSide; ++y)
    for (int x = 0; x < kZernikeGridSide; ++x) {
      const double yy = (y - 31.5) * 0.03125;
      const double xx = (x - 31.5) * 0.03125;
      const double rho = std::sqrt(xx * xx + yy * yy);
      if (rho > 1.0) continue;
      samples.push_back({rho, std::atan2(yy, xx), static_cast<double>(grid[y * kZernikeGridSide + x])});
    }

  std::array<double, kMaxOrder + 2> factorial{};
  factorial[0] = 1.0;
  for (std::size_t i = 1; i < factorial.size(); ++i) factorial[i] = factorial[i - 1] * static_cast<double>(i);

  const auto moments = moment_list();
  std::vector<double> magnitudes;
  magnitudes.reserve(moments.size());
  for (const auto& [n, m] : moments) {
    const int a = std::abs(m);
    double re = 0.0, im = 0.0;
    for (const DiscSample& p : samples) {
      double radial = 0.0;
      for (int s = 0; s <= (n - a) / 2; ++s) {
        const double sign = (s % 2 == 0) ? 1.0 : -1.0;
        const double c = sign * factorial[n - s] /
                         (factorial[s] * factorial[(n + a) / 2 - s] * factorial[(n - a) / 2 - s]);
        radial += c * std::pow(p.rho, n - 2 * s);
      }
      const double angle = -static_cast<double>(m) * p.theta;
      re += std::cos(angle) * (radial * p.value);
      im += std::sin(angle) * (radial * p.value);
    }
    magnitudes.push_back(std::sqrt(re * re + im * im));
  }

  std::vector<double> sorted = magnitudes;
  std::sort(sorted.begin(), sorted.end());
  return threshold_bits(std::span<const double>(magnitudes), sorted[76]);
}

}  // namespace morvane::catalog
