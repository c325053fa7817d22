/*
 * Checks that DecodedImage enforces its allocation limit and zero-fills new buffers. Also checks
 * the conversions to eight-bit RGB and grey: flattening alpha onto white, scaling and clamping
 * 16-bit and float samples, and weighting luma.
 */
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/pixel_convert.h"

#include <gtest/gtest.h>

namespace morvane::catalog {
namespace {

TEST(DecodedImage, AllocationLimitIsCheckedBeforeAllocating) {
  auto huge = DecodedImage::create(50000, 50000, PixelFormat::Rgba8);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, CatalogErrorKind::Image);
  EXPECT_NE(huge.error().text.find("allocation limit"), std::string::npos);
  // Exactly at the limit is allowed by the check; one byte over is not.
  EXPECT_TRUE(check_allocation_limit(16384, 8192, PixelFormat::Rgba8));
  EXPECT_FALSE(check_allocation_limit(16384, 8193, PixelFormat::Rgba8));
  // Both sides at the 32-bit maximum with a float format are refused as well.
  EXPECT_FALSE(check_allocation_limit(0xFFFFFFFFu, 0xFFFFFFFFu, PixelFormat::Rgba32F));
  auto small = DecodedImage::create(3, 2, PixelFormat::Rgb16);
  ASSERT_TRUE(small);
  // 3 × 2 pixels × 3 channels × 2 bytes = 36 bytes, all zero after create.
  EXPECT_EQ(small->size_bytes(), 36u);
  for (auto b : small->bytes()) EXPECT_EQ(b, 0);
}

TEST(PixelConvert, FlattenLaysAlphaOntoWhite) {
  DecodedImage img = DecodedImage::allocate(3, 1, PixelFormat::Rgba8);
  const std::uint8_t px[] = {0, 0, 0, 0, 255, 0, 0, 128, 10, 20, 30, 255};
  std::copy(std::begin(px), std::end(px), img.bytes().begin());
  DecodedImage flat = flatten_to_rgb8(img);
  ASSERT_EQ(flat.format(), PixelFormat::Rgb8);
  // The half-transparent red gives 255, 127, 127, and the opaque pixel keeps 10, 20, 30.
  const std::uint8_t want[] = {255, 255, 255, 255, 127, 127, 10, 20, 30};
  EXPECT_TRUE(std::equal(flat.bytes().begin(), flat.bytes().end(), std::begin(want)));
}

TEST(PixelConvert, DeepAndGreyLayoutsBecomeRgb8) {
  struct Case {
    PixelFormat fmt;
    std::uint8_t want[3];
  } cases[] = {
      {PixelFormat::Gray16, {128, 128, 128}},
      {PixelFormat::Rgb16, {128, 0, 255}},
      {PixelFormat::Rgb32F, {128, 0, 255}},
      {PixelFormat::GrayAlpha16, {128, 128, 128}},  // alpha 0 -> flattened white below
  };
  for (const auto& c : cases) {
    DecodedImage img = DecodedImage::allocate(1, 1, c.fmt);
    if (c.fmt == PixelFormat::Rgb32F) {
      // Floats map 0.5 to 128, while -3.0 clamps to 0 and 7.0 clamps to 255.
      img.data32f()[0] = 0.5f;
      img.data32f()[1] = -3.0f;
      img.data32f()[2] = 7.0f;
    } else {
      img.data16()[0] = 32896;  // 128 * 257
      if (channel_count(c.fmt) == 3) {
        img.data16()[1] = 128;  // rounds to 0
        img.data16()[2] = 65535;
      }
    }
    DecodedImage rgb = to_rgb8(img);
    EXPECT_EQ(rgb.bytes()[0], c.want[0]) << pixel_format_name(c.fmt);
    EXPECT_EQ(rgb.bytes()[1], c.want[1]) << pixel_format_name(c.fmt);
    EXPECT_EQ(rgb.bytes()[2], c.want[2]) << pixel_format_name(c.fmt);
  }
  // to_rgb8 ignored the zero alpha in the cases above; flatten_to_rgb8 lays the pixel over white
  // instead, giving 255.
  DecodedImage ga = DecodedImage::allocate(1, 1, PixelFormat::GrayAlpha16);
  ga.data16()[0] = 0;
  ga.data16()[1] = 0;
  DecodedImage flat = flatten_to_rgb8(ga);
  EXPECT_EQ(flat.bytes()[0], 255);
  DecodedImage rgb = DecodedImage::allocate(1, 1, PixelFormat::Rgb8);
  rgb.bytes()[0] = 255;
  EXPECT_EQ(to_gray8(rgb).bytes()[0], 54);  // 0.2126 * 255 rounded
}

}  // namespace
}  // namespace morvane::catalog
