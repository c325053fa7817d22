/*
 * Checks how per-frame descriptors become one video descriptor. Embeddings are scaled to unit
 * length, summed and scaled to unit length again; hash bits are set by strict majority vote; frame
 * count and duration are copied through. Frames that lack an embedding or a hash still count in
 * frame_count but take no part in the sum or the vote. The second suite runs describe_video_frames
 * over seeded synthetic images, without models and with models, and feeds the results into the
 * aggregate.
 */
#include "morvane/catalog/video/video_descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace morvane::catalog {
namespace {

// Builds a 32-byte hash whose only varying bit is the top bit of byte 0; byte 31 is set in every
// hash, so each test also checks that a bit all voters agree on survives the vote.
std::array<std::uint8_t, 32> hash_with_top_bit(bool set) {
  std::array<std::uint8_t, 32> h{};
  if (set) h[0] = 0x80;
  h[31] = 0x01;  // set in every hash
  return h;
}

TEST(AggregateFrameDescriptors, AveragesUnitDirections) {
  std::vector<FrameDescriptor> frames(4);
  frames[0].sscd = std::vector<float>{2.0f, 0.0f};
  frames[1].sscd = std::vector<float>{0.0f, 5.0f};
  frames[2].sscd = std::vector<float>{0.0f, 0.0f};  // norm becomes 1e-12: adds nothing
  // frames[3] has no embedding and does not count
  const VideoDescriptor v = aggregate_frame_descriptors(frames, 12.5);
  ASSERT_TRUE(v.sscd.has_value());
  ASSERT_EQ(v.sscd->size(), 2u);
  EXPECT_NEAR((*v.sscd)[0], 0.70710677f, 1e-6f);
  EXPECT_NEAR((*v.sscd)[1], 0.70710677f, 1e-6f);
  EXPECT_EQ(v.frame_count, 4u);
  EXPECT_EQ(v.duration, 12.5);
  EXPECT_FALSE(v.dino.has_value());
}

TEST(AggregateFrameDescriptors, LengthsFollowTheFirstEmbedding) {
  std::vector<FrameDescriptor> frames(2);
  frames[0].sscd = std::vector<float>{1.0f, 0.0f};
  frames[1].sscd = std::vector<float>{0.0f, 0.0f, 1.0f};  // cut to two values
  // The three-value embedding is cut to (0,0), whose zero norm adds nothing, so only (1,0)
  // remains.
  const VideoDescriptor v = aggregate_frame_descriptors(frames, 1.0);
  EXPECT_EQ(*v.sscd, (std::vector<float>{1.0f, 0.0f}));
}

TEST(AggregateFrameDescriptors, DinoBitsTakeTheStrictMajority) {
  struct Case {
    std::vector<bool> top_bits;
    bool expected;
  };
  // Two of three and one of one are strict majorities; one of two is a tie and gives false. If the
  // trailing hash-less frame voted, the single {true} case would become one of two and fail.
  for (const Case& c : {Case{{true, true, false}, true}, Case{{true, false}, false}, Case{{true}, true},
                        Case{{false, false, true}, false}}) {
    std::vector<FrameDescriptor> frames;
    for (bool b : c.top_bits) frames.push_back({std::nullopt, hash_with_top_bit(b)});
    frames.push_back({});  // a frame without a hash does not vote
    const VideoDescriptor v = aggregate_frame_descriptors(frames, 0.0);
    ASSERT_TRUE(v.dino.has_value());
    EXPECT_EQ(((*v.dino)[0] & 0x80) != 0, c.expected);
    EXPECT_EQ((*v.dino)[31], 0x01);
    EXPECT_FALSE(v.sscd.has_value());
  }
}

TEST(AggregateFrameDescriptors, EmptyDescriptorsOnlyCount) {
  const std::vector<FrameDescriptor> frames(3);
  const VideoDescriptor v = aggregate_frame_descriptors(frames, 3.0);
  EXPECT_FALSE(v.sscd.has_value());
  EXPECT_FALSE(v.dino.has_value());
  EXPECT_EQ(v.frame_count, 3u);
}

}  // namespace
}  // namespace morvane::catalog

namespace morvane::catalog {
namespace {

// Makes a 96x64 RGB image that depends only on the seed, so equal seeds give byte-equal frames; a
// linear congruential step adds 0 to 7 to red through its top three bits.
DecodedImage frame_of(std::uint32_t seed) {
  DecodedImage img = DecodedImage::allocate(96, 64, PixelFormat::Rgb8);
  std::uint32_t s = seed;
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 96; ++x) {
      s = s * 1664525u + 1013904223u;
      std::uint8_t* p = img.row(y) + 3 * x;
      // Smooth shapes plus a little noise, different for each seed.
      p[0] = static_cast<std::uint8_t>(((x * (seed % 7 + 1) + y * 3) % 200) + (s >> 29));
      // Red stays at most 199 + 7, green between 20 and 199 and blue below 255, so no cast wraps.
      p[1] = static_cast<std::uint8_t>(((y * (seed % 5 + 2)) % 180) + 20);
      p[2] = static_cast<std::uint8_t>((x + y * (seed % 3 + 1)) % 255);
    }
  return img;
}

TEST(DescribeVideoFrames, WithoutModelsEachFrameGetsAnEmptyDescriptor) {
  const DescriptorModels none;
  std::vector<DecodedImage> frames;
  frames.push_back(frame_of(1));
  frames.push_back(frame_of(2));
  const auto described = describe_video_frames(frames, none);
  ASSERT_TRUE(described.has_value());
  ASSERT_EQ(described->size(), 2u);
  for (const auto& d : *described) {
    EXPECT_FALSE(d.sscd.has_value());
    EXPECT_FALSE(d.dino.has_value());
  }
  const VideoDescriptor v = aggregate_frame_descriptors(*described, 8.0);
  EXPECT_EQ(v.frame_count, 2u);
  // Aggregating empty descriptors keeps the count of 2 but yields neither embedding nor hash.
  EXPECT_FALSE(v.sscd || v.dino);
}

TEST(DescribeVideoFrames, ModelsDescribeEveryFrameInOrder) {
  const std::vector<std::filesystem::path> folders{MORVANE_MODELS_BUILD_DIR};
  // When either model is missing, the assertion message lists what was found.
  const DescriptorModels models = load_descriptor_models(folders, true);
  ASSERT_TRUE(models.sscd && models.dino) << describe_descriptor_models(models);
  std::vector<DecodedImage> frames;
  // Seeds 3, 4, 3 put two identical frames at the ends with a different one between them.
  for (std::uint32_t seed : {3u, 4u, 3u}) frames.push_back(frame_of(seed));
  const auto described = describe_video_frames(frames, models);
  ASSERT_TRUE(described.has_value()) << described.error().to_string();
  ASSERT_EQ(described->size(), 3u);
  for (const auto& d : *described) {
    ASSERT_TRUE(d.sscd && d.dino);
    EXPECT_EQ(d.sscd->size(), 512u);
  }
  // The same frame gives the same descriptor wherever it stands.
  EXPECT_EQ(*(*described)[0].sscd, *(*described)[2].sscd);
  EXPECT_EQ(*(*described)[0].dino, *(*described)[2].dino);
  const VideoDescriptor v = aggregate_frame_descriptors(*described, 3.0);
  ASSERT_TRUE(v.sscd.has_value());
  // The aggregate is scaled back to unit length, so its squared values sum to about 1.
  float norm = 0.0f;
  for (float x : *v.sscd) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-4f);
  EXPECT_EQ(v.dino, (*described)[0].dino);  // two of three frames agree on every bit
}

}  // namespace
}  // namespace morvane::catalog
