#include "morvane/catalog/media/resample.h"

#include <gtest/gtest.h>

#include <cstring>

namespace morvane::catalog {
namespace {

DecodedImage gray_row(std::initializer_list<std::uint8_t> values, std::uint32_t rows = 1) {
  DecodedImage img = DecodedImage::allocate(static_cast<std::uint32_t>(values.size()), rows, PixelFormat::Gray8);
  for (std::uint32_t y = 0; y < rows; ++y) std::memcpy(img.row(y), values.begin(), values.size());
  return img;
}

TEST(FitWithin, KeepsAspectRatioAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h, max, ew, eh;
  } cases[] = {
      {384, 200, 384, 384, 200},     {385, 200, 384, 384, 199},   {1, 10000, 384, 1, 384},
      {4000, 3000, 384, 384, 288},   {4000, 3000, 1600, 1600, 1200}, {4000, 3000, 512, 512, 384},
      {513, 100, 512, 512, 100},     {4000, 6000, 512, 341, 512}, {10000, 1, 512, 512, 1},
      {0, 0, 384, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.max), (ImageSize{c.ew, c.eh})) << c.w << "x" << c.h << " in " << c.max;
  }
}

TEST(ResizeImage, TriangleWidensItsReachWhenShrinking) {
  // 4 -> 2: each output reads three inputs with weights 3/7, 3/7, 1/7.
  DecodedImage src = gray_row({0, 100, 200, 255});
  DecodedImage out = resize_image(src, 2, 1, ResampleFilter::Triangle);
  ASSERT_EQ(out.width(), 2u);
  EXPECT_EQ(out.row(0)[0], 71);   // 500 / 7
  EXPECT_EQ(out.row(0)[1], 209);  // 1465 / 7
}

TEST(ResizeImage, FlatImagesStayFlatInEveryLayout) {
  for (auto filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (auto fmt : {PixelFormat::Rgb8, PixelFormat::Rgba16, PixelFormat::Rgb32F, PixelFormat::GrayAlpha8}) {
      DecodedImage src = DecodedImage::allocate(97, 61, fmt);
      const unsigned n = channel_count(fmt) * 97 * 61;
      for (unsigned i = 0; i < n; ++i) {
        if (fmt == PixelFormat::Rgba16) src.data16()[i] = 40000;
        else if (fmt == PixelFormat::Rgb32F) src.data32f()[i] = 0.25f;
        else src.bytes()[i] = 77;
      }
      for (auto [w, h] : {std::pair{30u, 20u}, std::pair{200u, 150u}}) {
        DecodedImage out = resize_image(src, w, h, filter);
        ASSERT_EQ(out.format(), fmt);
        const unsigned m = channel_count(fmt) * w * h;
        for (unsigned i = 0; i < m; ++i) {
          if (fmt == PixelFormat::Rgba16) ASSERT_EQ(out.data16()[i], 40000);
          else if (fmt == PixelFormat::Rgb32F) ASSERT_NEAR(out.data32f()[i], 0.25f, 1e-6);
          else ASSERT_EQ(out.bytes()[i], 77);
        }
      }
    }
  }
}

TEST(ResizeImage, LanczosOvershootIsClampedAndEmptySourceGivesBlack) {
  DecodedImage step = gray_row({0, 0, 0, 0, 255, 255, 255, 255}, 2);
  DecodedImage up = resize_image(step, 20, 2, ResampleFilter::Lanczos3);
  bool saw0 = false, saw255 = false;
  for (std::uint32_t x = 0; x < 20; ++x) {
    saw0 |= up.row(0)[x] == 0;
    saw255 |= up.row(0)[x] == 255;
  }
  EXPECT_TRUE(saw0 && saw255);
  DecodedImage empty = DecodedImage::allocate(0, 5, PixelFormat::Rgb8);
  DecodedImage black = resize_image(empty, 3, 3, ResampleFilter::Triangle);
  for (auto b : black.bytes()) EXPECT_EQ(b, 0);
}

TEST(ResampleArea, AveragesFootprintsAndBlendsWhenEnlarging) {
  const std::uint8_t row[] = {0, 100, 200, 255};
  auto down = resample_area(row, 4, 1, 2, 1);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_FLOAT_EQ(down[0], 50.0f);
  EXPECT_FLOAT_EQ(down[1], 227.5f);
  const std::uint8_t two[] = {0, 90};
  auto up = resample_area(two, 2, 1, 3, 1);
  EXPECT_NEAR(up[0], 0.0f, 1e-4);
  EXPECT_NEAR(up[1], 45.0f, 1e-4);
  EXPECT_NEAR(up[2], 90.0f, 1e-4);
  // Columns: a 1 x 4 image to 1 x 2.
  auto col = resample_area(row, 1, 4, 1, 2);
  EXPECT_FLOAT_EQ(col[0], 50.0f);
  EXPECT_FLOAT_EQ(col[1], 227.5f);
}

}  // namespace
}  // namespace morvane::catalog
