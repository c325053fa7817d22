// Zernike moment signature of a 64 x 64 grey grid. Everything that depends
// only on the disc's sample positions (the radial polynomial of each (n, |m|)
// and the cosine and sine of each repetition m at every sample) is computed
// once per process into tables, with exactly the expressions a direct
// evaluation uses. The tables are built under a static initialisation:
// workers may call this at once.
//
// Per picture, each moment's two sums still run over the samples in order,
// one multiply and one add at a time, so every sum is bit for bit the direct
// evaluation's; what is shared is the pass over the samples. The moments of
// one repetition m (orders n = m, m + 2, ... 16) take the same cosine and
// sine at a sample, so they run side by side in vector lanes, the radial
// values of a sample stored next to each other. A moment (n, -m) needs no
// sums of its own when the tables say cos(m t) = cos(-m t) and
// sin(m t) = -sin(-m t) exactly at every sample (as they do with a correctly
// symmetric libm): its sums are then those of (n, m) with the sine sum
// negated, term by term, and its magnitude is the same number. Otherwise its
// repetition gets lanes of its own.
#include "morvane/catalog/fingerprint/zernike.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// Four moments share one pass over the samples: in two 2-lane vectors
// everywhere, in one 4-lane vector where the processor has AVX. Either way
// each lane makes the same multiplies and adds in the same order (no fused
// multiply-add), so the sums do not depend on the processor.
constexpr std::size_t kLanes = 4;
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

// Up to four moments of one repetition: their radial values sample by
// sample, kLanes to a sample (unused lanes hold zeros), and the moments
// whose magnitudes they give.
struct LaneGroup {
  int repetition = 0;
  std::vector<double> radial;
  std::array<int, kLanes> moment{-1, -1, -1, -1};
};

struct ZernikeTables {
  // Grid index of each disc sample, row by row.
  std::vector<int> cells;
  std::vector<std::pair<int, int>> moments;
  // cosine / sine of -m theta_i at [(m + kMaxOrder) * samples + i].
  std::vector<double> cosine;
  std::vector<double> sine;
  std::vector<LaneGroup> groups;
  // The moment whose magnitude moment j takes (j itself when it is computed).
  std::vector<int> magnitude_of;
};

// Whether the rows of m and -m agree as (n, -m) sharing the sums of (n, m)
// needs: equal cosines and negated sines, bit for bit.
bool symmetric_rows(const ZernikeTables& t, int m, std::size_t samples) {
  const double* cos_plus = t.cosine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
  const double* cos_minus = t.cosine.data() + static_cast<std::size_t>(-m + kMaxOrder) * samples;
  const double* sin_plus = t.sine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
  const double* sin_minus = t.sine.data() + static_cast<std::size_t>(-m + kMaxOrder) * samples;
  for (std::size_t i = 0; i < samples; ++i) {
    if (std::bit_cast<std::uint64_t>(cos_plus[i]) != std::bit_cast<std::uint64_t>(cos_minus[i])) return false;
    if (std::bit_cast<std::uint64_t>(sin_plus[i]) != std::bit_cast<std::uint64_t>(-sin_minus[i])) return false;
  }
  return true;
}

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

  t.cosine.resize(static_cast<std::size_t>(2 * kMaxOrder + 1) * samples);
  t.sine.resize(t.cosine.size());
  for (int m = -kMaxOrder; m <= kMaxOrder; ++m) {
    double* cosine = t.cosine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    double* sine = t.sine.data() + static_cast<std::size_t>(m + kMaxOrder) * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      const double angle = -static_cast<double>(m) * theta[i];
      cosine[i] = std::cos(angle);
      sine[i] = std::sin(angle);
    }
  }

  t.moments = moment_list();
  t.magnitude_of.resize(t.moments.size());
  for (std::size_t j = 0; j < t.moments.size(); ++j) t.magnitude_of[j] = static_cast<int>(j);
  std::vector<bool> shared(kMaxOrder + 1, false);
  for (int m = 1; m <= kMaxOrder; ++m) shared[static_cast<std::size_t>(m)] = symmetric_rows(t, m, samples);
  // -m comes right after m in the list.
  for (std::size_t j = 1; j < t.moments.size(); ++j) {
    const int m = t.moments[j].second;
    if (m < 0 && shared[static_cast<std::size_t>(-m)]) t.magnitude_of[j] = static_cast<int>(j - 1);
  }

  for (int m = -kMaxOrder; m <= kMaxOrder; ++m) {
    std::vector<int> computed;  // moments of repetition m, in list order
    for (std::size_t j = 0; j < t.moments.size(); ++j) {
      if (t.moments[j].second == m && t.magnitude_of[j] == static_cast<int>(j)) computed.push_back(static_cast<int>(j));
    }
    for (std::size_t first = 0; first < computed.size(); first += kLanes) {
      LaneGroup g;
      g.repetition = m;
      g.radial.assign(samples * kLanes, 0.0);
      for (std::size_t lane = 0; lane < kLanes && first + lane < computed.size(); ++lane) {
        const int j = computed[first + lane];
        g.moment[lane] = j;
        const int n = t.moments[static_cast<std::size_t>(j)].first;
        const int a = std::abs(m);
        for (std::size_t i = 0; i < samples; ++i) {
          double r = 0.0;
          for (int s = 0; s <= (n - a) / 2; ++s) {
            const double sign = (s % 2 == 0) ? 1.0 : -1.0;
            const double c = sign * factorial[n - s] /
                             (factorial[s] * factorial[(n + a) / 2 - s] * factorial[(n - a) / 2 - s]);
            r += c * std::pow(rho[i], n - 2 * s);
          }
          g.radial[i * kLanes + lane] = r;
        }
      }
      t.groups.push_back(std::move(g));
    }
  }
  return t;
}

const ZernikeTables& tables() {
  static const ZernikeTables built = build_tables();
  return built;
}

// The sums of one group's four moments over the samples, lane by lane: the
// radial value times the grey level, then the cosine and the sine times that,
// each added to its moment's sum.
struct LaneSums {
  double re[kLanes];
  double im[kLanes];
};

LaneSums sums_in_pairs(const double* radial, const double* cosine, const double* sine, const double* value,
                       std::size_t samples) {
  Pair re0{}, re1{}, im0{}, im1{};
  for (std::size_t i = 0; i < samples; ++i) {
    Pair r0, r1;
    std::memcpy(&r0, radial + i * kLanes, sizeof r0);
    std::memcpy(&r1, radial + i * kLanes + 2, sizeof r1);
    const Pair w0 = r0 * value[i];
    const Pair w1 = r1 * value[i];
    re0 += cosine[i] * w0;
    re1 += cosine[i] * w1;
    im0 += sine[i] * w0;
    im1 += sine[i] * w1;
  }
  return {{re0[0], re0[1], re1[0], re1[1]}, {im0[0], im0[1], im1[0], im1[1]}};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVANE_ZERNIKE_AVX 1
__attribute__((target("avx"))) LaneSums sums_in_quads(const double* radial, const double* cosine, const double* sine,
                                                      const double* value, std::size_t samples) {
  Quad re{}, im{};
  for (std::size_t i = 0; i < samples; ++i) {
    Quad r;
    std::memcpy(&r, radial + i * kLanes, sizeof r);
    const Quad w = r * value[i];
    re += cosine[i] * w;
    im += sine[i] * w;
  }
  return {{re[0], re[1], re[2], re[3]}, {im[0], im[1], im[2], im[3]}};
}
#endif

bool avx_present() {
#if defined(MORVANE_ZERNIKE_AVX)
  return __builtin_cpu_supports("avx") != 0;
#else
  return false;
#endif
}

std::atomic<bool>& quads_slot() {
  static std::atomic<bool> slot{avx_present()};
  return slot;
}

LaneSums lane_sums(const double* radial, const double* cosine, const double* sine, const double* value,
                   std::size_t samples) {
#if defined(MORVANE_ZERNIKE_AVX)
  if (quads_slot().load(std::memory_order_relaxed)) return sums_in_quads(radial, cosine, sine, value, samples);
#endif
  return sums_in_pairs(radial, cosine, sine, value, samples);
}

// The magnitudes of one group's moments into `magnitudes` (by moment index).
void group_magnitudes(const ZernikeTables& t, const LaneGroup& g, const std::vector<double>& value,
                      std::vector<double>& magnitudes) {
  const std::size_t samples = value.size();
  const double* cosine = t.cosine.data() + static_cast<std::size_t>(g.repetition + kMaxOrder) * samples;
  const double* sine = t.sine.data() + static_cast<std::size_t>(g.repetition + kMaxOrder) * samples;
  const LaneSums sums = lane_sums(g.radial.data(), cosine, sine, value.data(), samples);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (g.moment[lane] >= 0) {
      magnitudes[static_cast<std::size_t>(g.moment[lane])] =
          std::sqrt(sums.re[lane] * sums.re[lane] + sums.im[lane] * sums.im[lane]);
    }
  }
}

}  // namespace

bool allow_wide_vector_moments(bool allowed) {
  if (!allowed) {
    quads_slot().store(false);
    return true;
  }
  quads_slot().store(avx_present());
  return avx_present();
}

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

  std::vector<double> magnitudes(t.moments.size());
  for (const LaneGroup& g : t.groups) group_magnitudes(t, g, value, magnitudes);
  for (std::size_t j = 0; j < magnitudes.size(); ++j) magnitudes[j] = magnitudes[static_cast<std::size_t>(t.magnitude_of[j])];

  std::vector<double> sorted = magnitudes;
  std::sort(sorted.begin(), sorted.end());
  return threshold_bits(std::span<const double>(magnitudes), sorted[76]);
}

}  // namespace morvane::catalog
