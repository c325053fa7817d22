/*
 * Checks compute_perceptual_hashes and its helpers on generated and decoded pictures. It covers
 * when each of the five hashes is present, the fixed byte lengths and bit counts of present
 * values, how the PDQ field carries its quality byte and when that field is dropped, how close
 * near copies stay, and how RGB becomes grey. Pictures are built in memory or decoded from the PDQ
 * test JPEGs and reduced with the shared helpers.
 */
#include "morvane/catalog/fingerprint/perceptual_hash.h"

#include <gtest/gtest.h>

#include "support/fingerprint_test_images.h"

namespace morvane::catalog {
namespace {

using testing::RgbPicture;

PerceptualHashes hashes_of(const RgbPicture& pic) { return compute_perceptual_hashes(pic.rgb, pic.width, pic.height); }

// Counts the set bits across all bytes.
int ones(const std::vector<std::uint8_t>& bytes) {
  int n = 0;
  for (auto b : bytes) n += __builtin_popcount(b);
  return n;
}

// A picture with varied detail everywhere: a deterministic pseudo-random field
// smoothed a little, so that every hash has distinct values to threshold.
RgbPicture textured(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // w * h * 3 is computed in size_t, so large sizes do not wrap in 32 bits.
  RgbPicture pic{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::uint32_t s = seed;
  for (auto& v : pic.rgb) {
    // This is a linear congruential step, and the top byte of the state becomes each sample. One
    // seed always gives the same picture.
    s = s * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(s >> 24);
  }
  return pic;
}

// If either side is below 8, p_hash, d_hash and wavelet are dropped, and pdq and zernike as well.
// At 8 x 8 only the first three are checked.
TEST(PerceptualHashes, PicturesBelowEightPixelsGetNoField) {
  struct Case {
    std::uint32_t w, h;
    bool present;
  };
  for (const Case c : {Case{7, 512, false}, Case{512, 7, false}, Case{7, 7, false}, Case{8, 8, true}}) {
    const auto h = hashes_of(textured(c.w, c.h, 7));
    EXPECT_EQ(h.p_hash.has_value(), c.present) << c.w << "x" << c.h;
    EXPECT_EQ(h.d_hash.has_value(), c.present) << c.w << "x" << c.h;
    EXPECT_EQ(h.wavelet.has_value(), c.present) << c.w << "x" << c.h;
    if (!c.present) {
      EXPECT_FALSE(h.pdq.has_value());
      EXPECT_FALSE(h.zernike.has_value());
    }
  }
}

// A flat picture gives PDQ no quality and zernike nothing. Every d_hash neighbour pair is equal,
// and each pair gives a 0 bit.
TEST(PerceptualHashes, UniformPictureHasNoPdqNoZernikeAndAZeroDHash) {
  const auto h = hashes_of(testing::uniform_picture(64, 48, 200, 10, 90));
  EXPECT_FALSE(h.pdq.has_value());
  EXPECT_FALSE(h.zernike.has_value());
  ASSERT_TRUE(h.d_hash.has_value());
  EXPECT_EQ(*h.d_hash, std::vector<std::uint8_t>(8, 0));
  // Every value equals its threshold, and an equal value is a 0 bit.
  EXPECT_EQ(*h.wavelet, std::vector<std::uint8_t>(8, 0));
  ASSERT_TRUE(h.p_hash.has_value());
}

TEST(PerceptualHashes, DHashFollowsTheBrightnessSlope) {
  RgbPicture dark_right{90, 40, {}};
  RgbPicture dark_left{90, 40, {}};
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 90; ++x) {
      // Brightness falls by 2 per column, from 250 at the left edge to 72 at x = 89, so no value
      // wraps.
      const auto v = static_cast<std::uint8_t>(250 - 2 * x);
      dark_right.rgb.insert(dark_right.rgb.end(), {v, v, v});
    }
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 90; ++x) {
      const auto v = static_cast<std::uint8_t>(250 - 2 * (89 - x));
      dark_left.rgb.insert(dark_left.rgb.end(), {v, v, v});
    }
  // A picture that darkens to the right sets every bit, and its mirror clears every bit.
  EXPECT_EQ(*hashes_of(dark_right).d_hash, std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(*hashes_of(dark_left).d_hash, std::vector<std::uint8_t>(8, 0));
}

TEST(PerceptualHashes, PresentValuesHaveTheirFixedLengthsAndBitCounts) {
  const auto pic = testing::shrink(testing::decode_jpeg(testing::pdq_testdata("bridge-1-original.jpg")), 2);
  const auto h = hashes_of(pic);
  ASSERT_TRUE(h.pdq && h.p_hash && h.d_hash && h.wavelet && h.zernike);
  // pdq is the 32-byte hash plus one quality byte, which is at most 100.
  EXPECT_EQ(h.pdq->size(), 33u);
  EXPECT_EQ(h.p_hash->size(), 8u);
  EXPECT_EQ(h.d_hash->size(), 8u);
  EXPECT_EQ(h.wavelet->size(), 8u);
  EXPECT_EQ(h.zernike->size(), 20u);
  EXPECT_LE(h.pdq->back(), 100);
  // The median leaves 31 of the 63 non-zero-frequency p_hash terms above it;
  // the zero-frequency term (bit 7 of byte 0) is always far above.
  EXPECT_EQ(ones(*h.p_hash) - ((*h.p_hash)[0] >> 7), 31);
  // wavelet's threshold is the 33rd smallest of 64 values.
  EXPECT_EQ(ones(*h.wavelet), 31);
}

TEST(PerceptualHashes, PdqFieldNeedsFortyPercentQuality) {
  // Only the first byte is 0xAB; the other 31 are zero.
  const std::array<std::uint8_t, 32> hash{0xAB};
  // 0.396 is 39.6 percent, which would round to 40, yet it is refused. The 0.40 limit therefore
  // applies to the raw quality.
  EXPECT_FALSE(pdq_field(hash, 0.396f).has_value());
  const auto at_forty = pdq_field(hash, 0.40f);
  ASSERT_TRUE(at_forty.has_value());
  ASSERT_EQ(at_forty->size(), 33u);
  EXPECT_EQ(at_forty->front(), 0xAB);
  EXPECT_EQ(at_forty->back(), 40);
  EXPECT_EQ(pdq_field(hash, 1.0f)->back(), 100);
  EXPECT_EQ(pdq_field(hash, 0.425f)->back(), 43);  // 42.5 rounds away from zero
}

TEST(PerceptualHashes, PdqFieldFollowsThePictureQuality) {
  // A single vertical edge: the quality grows with the edge's contrast.
  for (int contrast : {40, 120, 255}) {
    RgbPicture pic = testing::uniform_picture(64, 64, 0, 0, 0);
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 32; x < 64; ++x) {
        auto* p = pic.at(x, y);
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(contrast);
      }
    const auto h = hashes_of(pic);
    // 64 pairs across the edge, each contrast / 255, over 90.
    const bool enough = 64.0 * contrast / 255.0 / 90.0 >= 0.4;
    EXPECT_EQ(h.pdq.has_value(), enough) << contrast;
  }
}

TEST(PerceptualHashes, NearCopiesStayCloseAndOtherPicturesDoNot) {
  const auto full = testing::decode_jpeg(testing::pdq_testdata("bridge-1-original.jpg"));
  // base is a half-size copy. resized is a third-size copy and lossy a recompressed half-size copy
  // of the same picture. other is the rotated file.
  const auto base = hashes_of(testing::shrink(full, 2));
  const auto resized = hashes_of(testing::shrink(full, 3));
  const auto lossy = hashes_of(testing::recompress(testing::shrink(full, 2), 25));
  const auto other = hashes_of(testing::shrink(testing::decode_jpeg(testing::pdq_testdata("bridge-3-rotate-180.jpg")), 2));
  struct Field {
    const char* name;
    std::optional<std::vector<std::uint8_t>> PerceptualHashes::*member;
    std::size_t bytes;
    int near_max;
    int far_min;
  };
  // Each row picks a field through a member pointer and sets the bytes to compare, the largest
  // distance allowed for copies and the smallest required for the other picture. Comparing 32 pdq
  // bytes leaves out its quality byte, and -1 skips the far check.
  for (const Field f : {Field{"pdq", &PerceptualHashes::pdq, 32, 24, 80}, Field{"p_hash", &PerceptualHashes::p_hash, 8, 6, 16},
                        Field{"d_hash", &PerceptualHashes::d_hash, 8, 8, 16}, Field{"wavelet", &PerceptualHashes::wavelet, 8, 6, 16},
                        Field{"zernike", &PerceptualHashes::zernike, 20, 12, -1}}) {
    const auto& b = *(base.*f.member);
    EXPECT_LE(testing::hamming(b, *(resized.*f.member), f.bytes), f.near_max) << f.name << " resized";
    EXPECT_LE(testing::hamming(b, *(lossy.*f.member), f.bytes), f.near_max) << f.name << " recompressed";
    // zernike magnitudes do not change under a half turn, by design.
    if (f.far_min >= 0) {
      EXPECT_GE(testing::hamming(b, *(other.*f.member), f.bytes), f.far_min) << f.name << " other";
    }
  }
}

TEST(GreyFromRgb, RoundsTheWeightedSum) {
  const std::vector<std::uint8_t> rgb{255, 255, 255, 1, 0, 0, 0, 0, 5, 100, 50, 25};
  // 0.299 rounds down, 0.57 rounds up, 29.35 + 29.9 + 2.85 = 62.1
  EXPECT_EQ(grey_from_rgb8(rgb, 4, 1), (std::vector<std::uint8_t>{255, 0, 1, 62}));
}

}  // namespace
}  // namespace morvane::catalog
