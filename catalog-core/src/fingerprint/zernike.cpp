// Zernike moment signature of a 64 x 64 grey grid. Everything that depends
// only on the disc's sample positions (the radial polynomial of each (n, |m|)
// and the cosine and sine of each repetition m at every sample) is computed
// once per process into tables, with exactly the expressions a direct
// evaluation uses, so the per-picture work is two multiply-adds per moment
// and sample and the signature stays bit for bit what it was. The tables are
// built under a static initialisation: workers may call this at once.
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

struct ZernikeTables {
  // Grid index of each disc sample, row by row.
  std::vector<int> cells;
  std::vector<std::pair<int, int>> moments;
  // The radial polynomial of moment j at sample i is
  // radial[radial_of[j] * samples + i]: one row per (n, |m|) in use.
  std::vector<std::size_t> radial_of;
  std::vector<double> radial;
  // cosine / sine of -m theta_i at [(m + kMaxOrder) * samples + i].
  std::vector<double> cosine;
  std::vector<double> sine;
};

ZernikeTables build_tables() {
  ZernikeTables t;
  std::vector<double> rho, theta;
  for (int y = 0; y < kZernikeGridSide; ++y)
    for (int x = 0; x < kZernikeGridSide; ++x) {
      const double yy = (y - 31.5) * 0.03125;
      const double xx = (x - 31.5) * 0.03125;
      const double r = std::sqrt(xx * xx + yy * yy);
      if (r > 1.0) continue;
      t.cells.push_back(y * kZernikeGridSide + x);
      rho.push_back(r);
      theta.push_back(std::atan2(yy, xx));
    }
  const std::size_t samples = t.cells.size();

  std::array<double, kMaxOrder + 2> factorial{};
  factorial[0] = 1.0;
  for (std::size_t i = 1; i < factorial.size(); ++i) factorial[i] = factorial[i - 1] * static_cast<double>(i);

  t.moments = moment_list();
  const auto rows = static_cast<std::size_t>(
      std::count_if(t.moments.begin(), t.moments.end(), [](const auto& nm) { return nm.second >= 0; }));
  t.radial.reserve(rows * samples);
  t.cosine.resize(static_cast<std::size_t>(2 * kMaxOrder + 1) * samples);
  t.sine.resize(t.cosine.size());
  for (const auto& [n, m] : t.moments) {
    // -m shares the row of +m, which comes right before it.
    if (m < 0) {
      t.radial_of.push_back(t.radial_of.back());
      continue;
    }
    const std::size_t row = t.radial.size() / samples;
    t.radial_of.push_back(row);
    t.radial.resize((row + 1) * samples);
    double* radial = t.radial.data() + row * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      double r = 0.0;
      for (int s = 0; s <= (n - m) / 2; ++s) {
        const double sign = (s % 2 == 0) ? 1.0 : -1.0;
        const double c = sign * factorial[n - s] /
                         (factorial[s] * factorial[(n + m) / 2 - s] * factorial[(n - m) / 2 - s]);
        r += c * std::pow(rho[i], n - 2 * s);
      }
      radial[i] = r;
    }
  }
  for (int m = -kMaxOrder; m <= kMaxOrder; ++m) {
    double* cosine = t.cosine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    double* sine = t.sine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      const double angle = -static_cast<double>(m) * theta[i];
      cosine[i] = std::cos(angle);
      sine[i] = std::sin(angle);
    }
  }
  return t;
}

const ZernikeTables& tables() {
  static const ZernikeTables built = build_tables();
  return built;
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

  const ZernikeTables& t = tables();
  const std::size_t samples = t.cells.size();
  std::vector<double> value(samples);
  for (std::size_t i = 0; i < samples; ++i) value[i] = static_cast<double>(grid[t.cells[i]]);

  std::vector<double> magnitudes;
  magnitudes.reserve(t.moments.size());
  for (std::size_t j = 0; j < t.moments.size(); ++j) {
    const int m = t.moments[j].second;
    const double* radial = t.radial.data() + t.radial_of[j] * samples;
    const double* cosine = t.cosine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    const double* sine = t.sine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
      const double weighted = radial[i] * value[i];
      re += cosine[i] * weighted;
      im += sine[i] * weighted;
    }
    magnitudes.push_back(std::sqrt(re * re + im * im));
  }

  std::vector<double> sorted = magnitudes;
  std::sort(sorted.begin(), sorted.end());
  return threshold_bits(std::span<const double>(magnitudes), sorted[76]);
}

}  // namespace morvane::catalog
