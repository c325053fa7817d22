#include "morvane/catalog/fingerprint/zernike.h"

#include <gtest/gtest.h>

#include "support/fingerprint_test_images.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/media/resample.h"

namespace morvane::catalog {
namespace {

bool bit(const std::vector<std::uint8_t>& sig, int i) { return (sig[i / 8] >> (7 - i % 8)) & 1; }

TEST(ThresholdBits, PacksFromTheHighBitAndLeavesTheTailClear) {
  const std::vector<float> values{5, 1, 5, 9};
  EXPECT_EQ(threshold_bits(values, 4.0f), (std::vector<std::uint8_t>{0xB0}));
  const std::vector<float> nine{9, 9, 9, 9, 9, 9, 9, 9, 4, 5};
  EXPECT_EQ(threshold_bits(nine, 4.0f), (std::vector<std::uint8_t>{0xFF, 0x40}));  // equal is 0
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
  EXPECT_EQ(dark, zernike_signature(grid_with_corners(255.0f)));
}

TEST(Zernike, SignatureShapeAndPairedBits) {
  const auto pic = testing::shrink(testing::decode_jpeg(testing::pdq_testdata("bridge-1-original.jpg")), 2);
  const auto grey = grey_from_rgb8(pic.rgb, pic.width, pic.height);
  const auto sig = zernike_signature(resample_area(grey, pic.width, pic.height, 64, 64));
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->size(), kZernikeSignatureBytes);
  EXPECT_EQ(sig->back() & 0x7F, 0);
  // (n, m) and (n, -m) have equal magnitudes: bits 1 and 2, 151 and 152, ...
  int set = 0;
  for (int i = 0; i < kZernikeMomentCount; ++i) set += bit(*sig, i);
  EXPECT_EQ(bit(*sig, 1), bit(*sig, 2));
  EXPECT_EQ(bit(*sig, 151), bit(*sig, 152));
  EXPECT_EQ(bit(*sig, 4), bit(*sig, 5));  // (2, 2), (2, -2)
  EXPECT_EQ(set, 76);                     // above the 77th smallest of 153
}

}  // namespace
}  // namespace morvane::catalog
