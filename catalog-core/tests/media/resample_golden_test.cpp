// The Triangle and Lanczos3 resamplers against pictures resized once by an
// independent implementation (scripts/make_golden_hashes.py). Pivots, the
// SSCD and DINOv2 inputs and so every stored fingerprint depend on these
// samples, so they must match to the level: both sides compute the same
// single-precision sums in the same order, and any difference means a changed
// sample grid, support, pass order or rounding.
#include <gtest/gtest.h>

#include <string>

#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/resample.h"

namespace morvane::catalog {
namespace {

std::string golden(const std::string& name) { return std::string(MORVANE_TEST_DATA_DIR) + "/golden/" + name; }

DecodedImage decode_rgb8(const std::string& path) {
  auto decoded = decode_image_path(path);
  EXPECT_TRUE(decoded.has_value()) << path;
  if (!decoded) return {};
  EXPECT_EQ(decoded->image.format(), PixelFormat::Rgb8) << path;
  return std::move(decoded->image);
}

TEST(ResampleGolden, TriangleAndLanczos3MatchTheReferenceSamples) {
  const DecodedImage source = decode_rgb8(golden("resample-source.png"));
  ASSERT_EQ(source.width(), 40u);
  ASSERT_EQ(source.height(), 30u);
  struct Case {
    ResampleFilter filter;
    const char* name;
    std::uint32_t width, height;
  };
  // Reductions, enlargements, and one of each per axis.
  const Case cases[] = {
      {ResampleFilter::Triangle, "triangle", 17, 11}, {ResampleFilter::Triangle, "triangle", 61, 47},
      {ResampleFilter::Triangle, "triangle", 29, 45}, {ResampleFilter::Lanczos3, "lanczos3", 17, 11},
      {ResampleFilter::Lanczos3, "lanczos3", 61, 47}, {ResampleFilter::Lanczos3, "lanczos3", 29, 45},
  };
  for (const auto& c : cases) {
    const std::string file =
        std::string("resample-") + c.name + "-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    SCOPED_TRACE(file);
    const DecodedImage expected = decode_rgb8(golden(file));
    const DecodedImage actual = resize_image(source, c.width, c.height, c.filter);
    ASSERT_EQ(actual.format(), PixelFormat::Rgb8);
    ASSERT_EQ(actual.width(), expected.width());
    ASSERT_EQ(actual.height(), expected.height());
    int differing = 0;
    for (std::uint32_t y = 0; y < actual.height(); ++y)
      for (std::uint32_t i = 0; i < actual.row_bytes(); ++i)
        if (actual.row(y)[i] != expected.row(y)[i] && ++differing <= 5)
          ADD_FAILURE() << "x " << i / 3 << " y " << y << " channel " << i % 3 << ": "
                        << int{actual.row(y)[i]} << " instead of " << int{expected.row(y)[i]};
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace morvane::catalog
