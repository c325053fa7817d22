/*
 * Checks that aggregate_frame_descriptors averages unit-length embeddings and takes each hash bit
 * by strict majority among frames that have a hash. It also keeps the frame count and duration,
 * counting frames that lack either part.
 */
#include "morvane/catalog/video_descriptor.h"

#include <gtest/gtest.h>

namespace morvane::catalog {
namespace {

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
  // The cut vector is (0,0), so the result is just (1,0).
  const VideoDescriptor v = aggregate_frame_descriptors(frames, 1.0);
  EXPECT_EQ(*v.sscd, (std::vector<float>{1.0f, 0.0f}));
}

TEST(AggregateFrameDescriptors, DinoBitsTakeTheStrictMajority) {
  struct Case {
    std::vector<bool> top_bits;
    bool expected;
  };
  // Two of three and one of one win; one of two is a tie and clears the bit.
  for (const Case& c : {Case{{true, true, false}, true}, Case{{true, false}, false}, Case{{true}, true},
                        Case{{false, false, true}, false}}) {
    std::vector<FrameDescriptor> frames;
    for (bool b : c.top_bits) frames.push_back({std::nullopt, hash_with_top_bit(b)});
    frames.push_back({});  // a frame without a hash does not vote
    const VideoDescriptor v = aggregate_frame_descriptors(frames, 0.0);
    ASSERT_TRUE(v.dino.has_value());
    EXPECT_EQ(((*v.dino)[0] & 0x80) != 0, c.expected);
    // Byte 31 is set in every voter, so it must survive the vote.
    EXPECT_EQ((*v.dino)[31], 0x01);
    EXPECT_FALSE(v.sscd.has_value());
  }
}

TEST(AggregateFrameDescriptors, EmptyDescriptorsOnlyCount) {
  const std::vector<FrameDescriptor> frames(3);
  const VideoDescriptor v = aggregate_frame_descriptors(frames, 3.0);
  // With no embedding and no hash, only the count of 3 remains.
  EXPECT_FALSE(v.sscd.has_value());
  EXPECT_FALSE(v.dino.has_value());
  EXPECT_EQ(v.frame_count, 3u);
}

}  // namespace
}  // namespace morvane::catalog
