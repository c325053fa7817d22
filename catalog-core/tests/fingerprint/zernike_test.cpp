/*
 * Checks the Zernike moment signature of a 64×64 grey grid against a slow evaluation written
 * straight from the moment definition. `direct_signature` enumerates the same 153 moments in
 * signature order and thresholds their magnitudes with `threshold_bits`. The tests pin down the
 * bit packing, the flatness guard, the restriction to the unit disc and the signature's layout.
 * They also require the vectorised evaluation to match the direct one bit for bit, on both vector
 * widths.
 */
#include "morvane/catalog/fingerprint/zernike.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "support/fingerprint_test_images.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/media/resample.h"

namespace morvane::catalog {
namespace {

// Reads bit i counting from the most significant bit of byte i / 8, the order in which
// `threshold_bits` packs its output.
bool bit(const std::vector<std::uint8_t>& sig, int i) { return (sig[i / 8] >> (7 - i % 8)) & 1; }

// The signature evaluated straight from its definition: for each moment in
// signature order, its radial polynomial and angle at every disc sample,
// summed sample by sample in row order.
std::vector<std::uint8_t> direct_signature(const std::vector<float>& grid) {
  // Holds 0! through 17!; the largest index the radial sum needs is n - s with s = 0, which is 16.
  std::array<double, 18> factorial{};
  factorial[0] = 1.0;
  for (std::size_t i = 1; i < factorial.size(); ++i) factorial[i] = factorial[i - 1] * static_cast<double>(i);
  std::vector<double> magnitudes;
  // Order: n rising, and within each n, |m| rising from n % 2 in steps of 2, with +m before -m.
  // Each n yields n + 1 moments, so there are 17 × 18 / 2 = 153 in all.
  for (int n = 0; n <= 16; ++n)
    for (int pm = n % 2; pm <= n; pm += 2)
      for (int m : {pm, -pm}) {
        double re = 0.0, im = 0.0;
        for (int y = 0; y < 64; ++y)
          for (int x = 0; x < 64; ++x) {
            // Dividing (x - 31.5) by 32 places the 64 pixel centres symmetrically between -0.984
            // and +0.984, so the unit disc just fits the grid.
            const double yy = (y - 31.5) * 0.03125, xx = (x - 31.5) * 0.03125;
            const double rho = std::sqrt(xx * xx + yy * yy);
            // Only samples inside the unit disc contribute; the grid's corners fall outside it.
            if (rho > 1.0) continue;
            const int a = std::abs(m);
            double radial = 0.0;
            // The radial polynomial R_n^|m|(rho), summed term by term. n - |m| is always even, so
            // every factorial index is a whole number.
            for (int s = 0; s <= (n - a) / 2; ++s) {
              const double sign = (s % 2 == 0) ? 1.0 : -1.0;
              radial += sign * factorial[n - s] /
                        (factorial[s] * factorial[(n + a) / 2 - s] * factorial[(n - a) / 2 - s]) *
                        std::pow(rho, n - 2 * s);
            }
            // The kernel is exp(-i m theta). Flipping the sign of m conjugates the sum, which is
            // why (n, m) and (n, -m) have equal magnitudes.
            const double angle = -static_cast<double>(m) * std::atan2(yy, xx);
            const double weighted = radial * static_cast<double>(grid[y * 64 + x]);
            re += std::cos(angle) * weighted;
            im += std::sin(angle) * weighted;
          }
        magnitudes.push_back(std::sqrt(re * re + im * im));
        // For m = 0, +m and -m are the same moment, so it is counted once.
        if (pm == 0) break;
      }
  std::vector<double> sorted = magnitudes;
  std::sort(sorted.begin(), sorted.end());
  // sorted[76] is the 77th smallest of 153 magnitudes. Only magnitudes strictly above it set a
  // bit, so 76 bits are set when the magnitudes are distinct.
  return threshold_bits(std::span<const double>(magnitudes), sorted[76]);
}

TEST(ThresholdBits, PacksFromTheHighBitAndLeavesTheTailClear) {
  const std::vector<float> values{5, 1, 5, 9};
  // 5, 1, 5, 9 against 4 gives the bits 1, 0, 1, 1 from the high end: 1011 0000 = 0xB0.
  EXPECT_EQ(threshold_bits(values, 4.0f), (std::vector<std::uint8_t>{0xB0}));
  const std::vector<float> nine{9, 9, 9, 9, 9, 9, 9, 9, 4, 5};
  // Eight nines fill 0xFF. Then 4 is not above 4 (0) and 5 is (1), giving 01 followed by six clear
  // bits: 0x40.
  EXPECT_EQ(threshold_bits(nine, 4.0f), (std::vector<std::uint8_t>{0xFF, 0x40}));  // equal is 0
  // No values yield no bytes.
  EXPECT_TRUE(threshold_bits(std::vector<float>{}, 0.0f).empty());
}

TEST(Zernike, FlatnessGuardUsesThePopulationDeviation) {
  struct Case {
    float low, high;
    bool present;
  };
  // Half the cells at low and half at high: the deviation is (high - low) / 2.
  for (const Case c : {Case{100, 100, false}, Case{100, 104, true}, Case{100, 103.99f, false}}) {
    std::vector<float> grid(4096);
    for (int i = 0; i < 4096; ++i) grid[i] = (i % 2 == 0) ? c.low : c.high;
    EXPECT_EQ(zernike_signature(grid).has_value(), c.present) << c.high;
  }
}

TEST(Zernike, CornersPassTheGuardButOnlyTheDiscIsDescribed) {
  auto grid_with_corners = [](float corner) {
    std::vector<float> grid(4096);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        // The corner cell nearest the centre, (7, 7), maps to rho ≈ 1.08, so every corner cell
        // lies outside the disc.
        const bool corner_cell = (x < 8 || x > 55) && (y < 8 || y > 55);
        grid[y * 64 + x] = corner_cell ? corner : static_cast<float>((x * 7 + y * 3) % 50 + 100);
      }
    return grid;
  };
  std::vector<float> flat(4096, 128.0f);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if ((x < 8 || x > 55) && (y < 8 || y > 55)) flat[y * 64 + x] = 0.0f;
  EXPECT_TRUE(zernike_signature(flat).has_value());  // varies only outside the disc
  const auto dark = zernike_signature(grid_with_corners(0.0f));
  ASSERT_TRUE(dark.has_value());
  // The two grids differ only in their corners, so equal signatures show that corner values never
  // reach the moments.
  EXPECT_EQ(dark, zernike_signature(grid_with_corners(255.0f)));
}

TEST(Zernike, SignatureShapeAndPairedBits) {
  // A real photograph, shrunk, turned grey and area-resampled to 64×64, as a caller would do.
  const auto pic = testing::shrink(testing::decode_jpeg(testing::pdq_testdata("bridge-1-original.jpg")), 2);
  const auto grey = grey_from_rgb8(pic.rgb, pic.width, pic.height);
  const auto sig = zernike_signature(resample_area(grey, pic.width, pic.height, 64, 64));
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->size(), kZernikeSignatureBytes);
  // 153 bits fill 19 bytes plus the top bit of the last byte; that byte's low seven bits must stay
  // clear.
  EXPECT_EQ(sig->back() & 0x7F, 0);
  // (n, m) and (n, -m) have equal magnitudes: bits 1 and 2, 151 and 152, ...
  int set = 0;
  // Counts only the 153 moment bits, not the padding.
  for (int i = 0; i < kZernikeMomentCount; ++i) set += bit(*sig, i);
  EXPECT_EQ(bit(*sig, 1), bit(*sig, 2));
  EXPECT_EQ(bit(*sig, 151), bit(*sig, 152));
  EXPECT_EQ(bit(*sig, 4), bit(*sig, 5));  // (2, 2), (2, -2)
  EXPECT_EQ(set, 76);                     // above the 77th smallest of 153
}

// Every sum of the tables' evaluation is the definition's, bit for bit, so
// the signatures agree on any grid, not only on the stored pictures.
TEST(Zernike, SignatureIsTheDirectEvaluationBitForBit) {
  std::mt19937 random(20240517);
  std::uniform_real_distribution<float> level(0.0f, 255.0f);
  std::vector<std::vector<float>> grids;
  for (int k = 0; k < 6; ++k) {  // noise
    std::vector<float> grid(4096);
    // Noise over the full grey range, rounded to quarter steps.
    for (float& v : grid) v = std::round(level(random) * 4.0f) / 4.0f;
    grids.push_back(std::move(grid));
  }
  for (int k = 1; k <= 3; ++k) {  // smooth shapes off the centre, in several orientations
    std::vector<float> grid(4096);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        grid[y * 64 + x] = 128.0f + 100.0f * std::sin(0.07f * k * x + 0.05f * y) * std::cos(0.03f * (y - 10 * k));
    grids.push_back(std::move(grid));
  }
  const auto pic = testing::shrink(testing::decode_jpeg(testing::pdq_testdata("bridge-1-original.jpg")), 2);
  grids.push_back(resample_area(grey_from_rgb8(pic.rgb, pic.width, pic.height), pic.width, pic.height, 64, 64));
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "widest vectors the processor has" : "two-lane vectors");
    // Each grid is checked once with the widest vectors and once with two-lane vectors, so both
    // evaluation paths must match the direct sums.
    allow_wide_vector_moments(wide);
    for (std::size_t k = 0; k < grids.size(); ++k) {
      const auto sig = zernike_signature(grids[k]);
      ASSERT_TRUE(sig.has_value()) << "grid " << k;
      EXPECT_EQ(*sig, direct_signature(grids[k])) << "grid " << k;
    }
  }
  // Puts the wide setting back so that tests run after this one see it.
  allow_wide_vector_moments(true);
}

}  // namespace
}  // namespace morvane::catalog
