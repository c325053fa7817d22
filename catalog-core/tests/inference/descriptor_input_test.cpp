// Preparing the SSCD input: sizes, crop position, channel order and the
// pre-shrink bound, on pictures whose expected result is known exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "support/descriptor_test_pictures.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/inference/sscd_descriptor.h"

namespace morvane::catalog {
namespace {

using namespace descriptor_test;

DecodedImage crop_of(const DecodedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  DecodedImage out = DecodedImage::allocate(w, h, image.format());
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), image.row(y0 + y) + x0 * 3, w * 3);
  return out;
}

bool same_pixels(const DecodedImage& a, const DecodedImage& b) {
  return a.width() == b.width() && a.height() == b.height() && a.format() == b.format() &&
         std::memcmp(a.bytes().data(), b.bytes().data(), a.size_bytes()) == 0;
}

TEST(DescriptorInputTest, BottleneckValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t bound;
  };
  const Case cases[] = {{std::nullopt, 192}, {"", 192},          {"abc", 192}, {"-5", 192},
                        {" 200", 192},       {"4294967296", 192}, {"\xff", 192}, {"+200", 200},
                        {"0", 0},            {"4294967295", 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(parse_sscd_bottleneck(c.value), c.bound) << (c.value ? *c.value : "unset");
}

TEST(DescriptorInputTest, ASquareOfTheRightSizeIsCopiedAndTheCentreIsCutExactly) {
  const DecodedImage square = gradient_picture(288, 288);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(square, 0), square));

  // 400 x 288 with the bound off: the crop at x0 = 56 is already 288 x 288.
  const DecodedImage wide = gradient_picture(400, 288);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(wide, 0), crop_of(wide, 56, 0, 288, 288)));
  // 288 x 301: y0 = 6 (integer division).
  const DecodedImage tall = gradient_picture(288, 301);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(tall, 0), crop_of(tall, 0, 6, 288, 288)));
}

TEST(DescriptorInputTest, PreShrinkCropAndResizeSizes) {
  // Default bound: 4000 x 3000 becomes 256 x 192, then the square at x0 = 32.
  const DecodedImage big = gradient_picture(4000, 3000);
  const DecodedImage shrunk = resize_image(big, 256, 192, ResampleFilter::Triangle);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(big, 192),
                          resize_image(crop_of(shrunk, 32, 0, 192, 192), 288, 288, ResampleFilter::Triangle)));
  // Bound off: the 3000 x 3000 square at x0 = 500, reduced.
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(big, 0),
                          resize_image(crop_of(big, 500, 0, 3000, 3000), 288, 288, ResampleFilter::Triangle)));
  // 150 x 100 is never pre-shrunk: its 100 x 100 square at x0 = 25, enlarged.
  const DecodedImage small = gradient_picture(150, 100);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(small, 192),
                          resize_image(crop_of(small, 25, 0, 100, 100), 288, 288, ResampleFilter::Triangle)));
}

TEST(DescriptorInputTest, DegeneratePicturesAndPixelLayouts) {
  // 1 x 1000: the single pixel at y0 = 499, everywhere.
  DecodedImage strip = uniform_picture(1, 1000, 0, 0, 0);
  std::memcpy(strip.row(499), "\x11\x22\x33", 3);
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(strip, 192), uniform_picture(288, 288, 0x11, 0x22, 0x33)));

  // A zero-sized picture gives black.
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(DecodedImage::allocate(0, 0, PixelFormat::Rgb8), 192),
                          uniform_picture(288, 288, 0, 0, 0)));

  // Grey gives three equal channels; alpha has no influence.
  DecodedImage grey = DecodedImage::allocate(300, 200, PixelFormat::Gray8);
  for (std::size_t i = 0; i < grey.size_bytes(); ++i) grey.bytes()[i] = static_cast<std::uint8_t>(i * 31);
  const DecodedImage from_grey = prepare_descriptor_input(grey, 192);
  ASSERT_EQ(from_grey.size_bytes(), kSscdInputBytes);
  for (std::size_t i = 0; i < from_grey.size_bytes(); i += 3) {
    ASSERT_EQ(from_grey.bytes()[i], from_grey.bytes()[i + 1]);
    ASSERT_EQ(from_grey.bytes()[i], from_grey.bytes()[i + 2]);
  }
  const DecodedImage rgb = gradient_picture(300, 200);
  DecodedImage rgba = DecodedImage::allocate(300, 200, PixelFormat::Rgba8);
  for (std::size_t p = 0; p < 300 * 200; ++p) {
    std::memcpy(rgba.bytes().data() + p * 4, rgb.bytes().data() + p * 3, 3);
    rgba.bytes()[p * 4 + 3] = static_cast<std::uint8_t>(p * 13);
  }
  EXPECT_TRUE(same_pixels(prepare_descriptor_input(rgba, 192), prepare_descriptor_input(rgb, 192)));

  // Every layout gives exactly 248,832 bytes of RGB.
  for (PixelFormat f : {PixelFormat::Gray16, PixelFormat::GrayAlpha8, PixelFormat::Rgb16, PixelFormat::Rgba32F}) {
    const DecodedImage out = prepare_descriptor_input(DecodedImage::allocate(640, 480, f), 192);
    EXPECT_EQ(out.format(), PixelFormat::Rgb8);
    EXPECT_EQ(out.size_bytes(), kSscdInputBytes);
  }
}

TEST(DescriptorInputTest, TensorPlanesAreNormalisedInChannelOrder) {
  // Slot 1 of a two-slot tensor; pixel 5 of the picture is (0, 128, 255).
  std::vector<std::uint8_t> picture(kSscdInputBytes, 0);
  picture[15] = 0;
  picture[16] = 128;
  picture[17] = 255;
  std::vector<float> tensor(2 * 3 * 288 * 288, 99.0f);
  fill_sscd_slot(picture, 1, tensor);
  const std::size_t plane = 288 * 288, slot = 3 * plane;
  EXPECT_EQ(tensor[0], 99.0f);  // slot 0 untouched
  EXPECT_NEAR(tensor[slot + 5], -2.1179039f, 1e-6);
  EXPECT_NEAR(tensor[slot + plane + 5], 0.2051821f, 1e-6);
  EXPECT_NEAR(tensor[slot + 2 * plane + 5], 2.64f, 1e-6);
  EXPECT_NEAR(tensor[slot + plane + 6], -2.0357143f, 1e-6);  // green 0
}

}  // namespace
}  // namespace morvane::catalog
