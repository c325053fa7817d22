// The stand-in models behave like descriptors: a photograph and its resized,
// recompressed and re-encoded copies score high, different pictures low.
#include <gtest/gtest.h>

#include <bit>
#include <numeric>

#include "support/descriptor_test_pictures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/inference/sscd_descriptor.h"

namespace morvane::catalog {
namespace {

using namespace descriptor_test;

// XOR marks the differing bits of each byte, and popcount counts them. 8 minus that count is the
// number of agreeing bits, summed over all bytes.
int agreeing_bits(const DinoHash& a, const DinoHash& b) {
  int same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += 8 - std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return same;
}

TEST(DescriptorNearCopyTest, CopiesScoreHighAndDifferentPicturesLow) {
  auto dir = base::TempDir::create("near-copies");
  ASSERT_TRUE(dir.has_value());
  const auto pictures = near_copy_pictures(dir->path());
  // SSCD is loaded with a batch of 16 so that every picture is embedded in one call below; dino
  // uses a batch of 1.
  auto sscd = load_stand_in(kSscdModelFile, 16);
  auto dino = load_stand_in(kDinoModelFile, 1);
  ASSERT_TRUE(sscd && dino);

  std::vector<DecodedImage> inputs;
  std::vector<DinoHash> hashes;
  for (const auto& p : pictures) {
    // The default pre-shrink bound is used.
    inputs.push_back(prepare_descriptor_input(p.image));
    auto hash = compute_dino_hashes(*dino, p.image);
    ASSERT_TRUE(hash.has_value()) << hash.error().text;
    hashes.push_back(*hash);
  }
  auto vectors = embed_sscd(*sscd, std::span<const DecodedImage>(inputs));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().text;

  for (std::size_t i = 0; i < pictures.size(); ++i) {
    for (std::size_t j = i + 1; j < pictures.size(); ++j) {
      const auto& a = vectors->at(i);
      const auto& b = vectors->at(j);
      // The dot product of the two vectors is taken as the cosine.
      const float cosine = std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
      const int bits = agreeing_bits(hashes[i], hashes[j]);
      SCOPED_TRACE(pictures[i].name + " vs " + pictures[j].name + ": cosine " + std::to_string(cosine) + ", " +
                   std::to_string(bits) + " equal bits");
      // Only pairs in which both pictures are copies of the bridge count as near copies; every
      // other pair must score low.
      if (pictures[i].copy_of_bridge && pictures[j].copy_of_bridge) {
        EXPECT_GE(cosine, 0.9f);
        EXPECT_GE(bits, 231);  // at least 90 % of 256
      } else {
        EXPECT_LT(cosine, 0.5f);
        EXPECT_GE(bits, 64);  // about half: well away from both ends
        EXPECT_LE(bits, 192);
      }
    }
  }
}

}  // namespace
}  // namespace morvane::catalog
