/*
 * Checks the resampling code four ways: fit_within's target sizes, resize_image's Triangle and
 * Lanczos3 filters on each pixel layout, RowResampler's row-by-row path that turns the picture as
 * rows arrive, and resample_area's box averages. Small hand-worked rows pin exact values. Larger
 * pictures from grainy are compared against a second route through the code: the 8-bit path
 * against the same samples widened to 16 bits, and the streamed path against turning in memory and
 * then resizing. Tests that switch vector widths hold a WideVectorsRestored, so wide steps are
 * allowed again however they exit.
 */
#include "morvane/catalog/media/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "morvane/catalog/media/orientation.h"

namespace morvane::catalog {
namespace {

// Width is the number of values and every one of the rows is a copy of them; the memcpy relies on
// Gray8 holding one byte per pixel.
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
  // With input centres at i + 0.5, output 0 sits at 1.0, so inputs 0, 1 and 2 lie 0.5, 0.5 and 1.5
  // away. Halved for the 2x reduction, the triangle gives 3:3:1, so (0·3 + 100·3 + 200·1)/7 = 71.4
  // rounds to 71. Output 1, at 3.0, weighs inputs 1, 2 and 3 as 1:3:3, so (100 + 600 + 765)/7 =
  // 209.3 rounds to 209.
  EXPECT_EQ(out.row(0)[0], 71);   // 500 / 7
  EXPECT_EQ(out.row(0)[1], 209);  // 1465 / 7
}

// A flat source comes back flat only if each output's weights add up to 1, including at the
// borders where part of the support falls outside, so that Lanczos3's negative lobes cancel.
TEST(ResizeImage, FlatImagesStayFlatInEveryLayout) {
  for (auto filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (auto fmt : {PixelFormat::Rgb8, PixelFormat::Rgba16, PixelFormat::Rgb32F, PixelFormat::GrayAlpha8}) {
      DecodedImage src = DecodedImage::allocate(97, 61, fmt);
      // n counts samples, not bytes, so data16 and data32f are indexed per sample.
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
        // The float samples are only held within 1e-6, because their weighted sums need not land
        // exactly on 0.25 and no integer rounding absorbs the error.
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
  // Two identical rows of a hard 0-to-255 step, enlarged 2.5 times, so Lanczos3's lobes push sums
  // near the edge outside 0–255.
  DecodedImage step = gray_row({0, 0, 0, 0, 255, 255, 255, 255}, 2);
  DecodedImage up = resize_image(step, 20, 2, ResampleFilter::Lanczos3);
  bool saw0 = false, saw255 = false;
  for (std::uint32_t x = 0; x < 20; ++x) {
    saw0 |= up.row(0)[x] == 0;
    saw255 |= up.row(0)[x] == 255;
  }
  EXPECT_TRUE(saw0 && saw255);
  // Resizing a zero-width source, which has nothing to sample, must still give only zero bytes.
  DecodedImage empty = DecodedImage::allocate(0, 5, PixelFormat::Rgb8);
  DecodedImage black = resize_image(empty, 3, 3, ResampleFilter::Triangle);
  for (auto b : black.bytes()) EXPECT_EQ(b, 0);
}

// Grain over a gradient, so that sums land on every fraction and rounding
// is exercised; a few saturated runs make Lanczos overshoot.
DecodedImage grainy(std::uint32_t w, std::uint32_t h, PixelFormat format, std::uint32_t seed) {
  DecodedImage img = DecodedImage::allocate(w, h, format);
  // The seed is folded into the start state, so each seed gives its own grain and the same seed
  // always gives the same picture.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::size_t i = 0; i < img.row_bytes(); ++i) {
      state = state * 1664525u + 1013904223u;
      const unsigned base = (i * 7 + y * 5) % 256;
      // The base (i·7 + y·5) mod 256 is the gradient, and the top five bits of the generator add
      // 0–31 of grain, wrapping mod 256. Bytes where (i/9 + y) mod 13 is 0 are forced to 255 in
      // runs of nine: row 0 has bytes 0–8 and 117–125, and row 1 has bytes 108–116.
      const unsigned v = (i / 9 + y) % 13 == 0 ? 255u : (base + (state >> 27)) % 256;
      img.row(y)[i] = static_cast<std::uint8_t>(v);
    }
  return img;
}

// The same samples in the 16-bit layout, where resizing still runs through
// the generic path: it sums the same float terms in the same order, so up to
// the 8-bit clamp its results are the 8-bit path's.
PixelFormat wide_format(PixelFormat f) {
  // Each 8-bit layout maps to the 16-bit layout with the same channels, so sample i pairs with
  // sample i; the default branch serves Rgba8, the only other format the tests pass.
  switch (f) {
    case PixelFormat::Gray8: return PixelFormat::Gray16;
    case PixelFormat::GrayAlpha8: return PixelFormat::GrayAlpha16;
    case PixelFormat::Rgb8: return PixelFormat::Rgb16;
    default: return PixelFormat::Rgba16;
  }
}

// Restores the widest vector steps when a test ends.
struct WideVectorsRestored {
  // The destructor also runs on a failed ASSERT's early return.
  ~WideVectorsRestored() { allow_wide_vector_resampling(true); }
};

// Both vector widths (where the processor has the wide one) against the
// scalar generic path; the long rows and deep reductions run the wide
// steps' full blocks and their remainders.
TEST(ResizeImage, EightBitSamplesAreTheGenericPathsSamples) {
  WideVectorsRestored restore;
  struct Case {
    std::uint32_t w, h, nw, nh;
  } sizes[] = {{97, 61, 30, 19}, {61, 97, 61, 40}, {40, 30, 17, 30}, {23, 17, 61, 47}, {300, 7, 20, 3},
               {701, 93, 93, 12}, {45, 389, 44, 52}};
  for (bool wide_vectors : {false, true}) {
    // A pass runs only when the call returns true, so a width the processor lacks is skipped
    // rather than failed.
    if (!allow_wide_vector_resampling(wide_vectors)) continue;
    for (auto format : {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
      for (const auto& size : sizes) {
        const DecodedImage narrow = grainy(size.w, size.h, format, size.w);
        DecodedImage wide = DecodedImage::allocate(size.w, size.h, wide_format(format));
        // Each byte becomes a 16-bit sample of the same value, not rescaled, so both paths sum
        // identical numbers.
        for (std::size_t i = 0; i < narrow.size_bytes(); ++i) wide.data16()[i] = narrow.bytes()[i];
        for (auto filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
          SCOPED_TRACE(testing::Message() << pixel_format_name(format) << " " << size.w << "x" << size.h << " to "
                                          << size.nw << "x" << size.nh << " filter " << static_cast<int>(filter)
                                          << (wide_vectors ? " wide vectors" : " narrow vectors"));
          const DecodedImage got = resize_image(narrow, size.nw, size.nh, filter);
          const DecodedImage reference = resize_image(wide, size.nw, size.nh, filter);
          std::size_t differing = 0;
          for (std::size_t i = 0; i < got.size_bytes(); ++i)
            differing += got.bytes()[i] != std::min<std::uint16_t>(reference.data16()[i], 255);
          EXPECT_EQ(differing, 0u);
        }
      }
    }
  }
}

// A picture fed row by row, turned on the way, gives the samples of turning
// it in memory and then resizing it, for every orientation, layout, filter
// and target (shrinking, enlarging, one axis kept, the upright size itself).
TEST(RowResampler, EqualsTurningThenResizing) {
  WideVectorsRestored restore;
  struct Target {
    std::uint32_t w, h;
  };
  const std::uint32_t w = 53, h = 37;
  for (bool wide_vectors : {false, true}) {
    if (!allow_wide_vector_resampling(wide_vectors)) continue;
    for (auto format : {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
      const DecodedImage stored = grainy(w, h, format, 11);
      // The loop also passes 0 and 9; resampler and apply_orientation receive them alike.
      for (int orientation = 0; orientation <= 9; ++orientation) {
        const DecodedImage upright = apply_orientation(stored.clone(), orientation);
        // For orientation 1 the targets are 17x12, 106x42, 53x18, 52x37 and 53x37; for a turned
        // picture they follow its swapped upright size.
        const Target targets[] = {{upright.width() / 3, upright.height() / 3},
                                  {upright.width() * 2, upright.height() + 5},
                                  {upright.width(), upright.height() / 2},
                                  {upright.width() - 1, upright.height()},
                                  {upright.width(), upright.height()}};
        for (const auto& target : targets) {
          for (auto filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
            SCOPED_TRACE(testing::Message() << pixel_format_name(format) << " orientation " << orientation << " to "
                                            << target.w << "x" << target.h << " filter " << static_cast<int>(filter));
            // The resampler is given the stored size and orientation, while the target is in
            // upright coordinates.
            RowResampler rows(w, h, format, orientation, {target.w, target.h}, filter);
            // Rows written in place where the resampler offers its own slot
            // (every other row), the rest through one buffer that is reused, as
            // a decoder reuses its output rows.
            std::vector<std::uint8_t> buffer(stored.row_bytes());
            for (std::uint32_t y = 0; y < h; ++y) {
              std::uint8_t* slot = rows.next_row_slot();
              if (slot != nullptr && y % 2 == 0) {
                std::memcpy(slot, stored.row(y), buffer.size());
                rows.push_row(slot);
                continue;
              }
              std::memcpy(buffer.data(), stored.row(y), buffer.size());
              rows.push_row(buffer.data());
              // The buffer is overwritten right after each push, so any output that still depended
              // on the old contents would differ from the expected picture.
              std::fill(buffer.begin(), buffer.end(), 0xA5);
            }
            const DecodedImage got = rows.finish();
            const DecodedImage expected = resize_image(upright, target.w, target.h, filter);
            ASSERT_EQ(got.width(), expected.width());
            ASSERT_EQ(got.height(), expected.height());
            ASSERT_EQ(got.format(), format);
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got.size_bytes(); ++i) differing += got.bytes()[i] != expected.bytes()[i];
            EXPECT_EQ(differing, 0u);
          }
        }
      }
    }
  }
}

TEST(RowResampler, RowsNeverPushedCountAsBlack) {
  DecodedImage black = DecodedImage::allocate(20, 10, PixelFormat::Rgb8);
  const DecodedImage stored = grainy(20, 10, PixelFormat::Rgb8, 3);
  // Rows 0–3 of the grainy picture are copied over a zeroed picture of the same size and layout,
  // which is what a resampler fed only those four rows should treat as its input.
  std::memcpy(black.row(0), stored.row(0), stored.row_bytes() * 4);
  for (int orientation : {1, 3, 6}) {
    RowResampler rows(20, 10, PixelFormat::Rgb8, orientation, {7, 5}, ResampleFilter::Triangle);
    for (std::uint32_t y = 0; y < 4; ++y) rows.push_row(stored.row(y));
    const DecodedImage got = rows.finish();
    const DecodedImage upright = apply_orientation(black.clone(), orientation);
    const DecodedImage expected = resize_image(upright, 7, 5, ResampleFilter::Triangle);
    EXPECT_TRUE(std::equal(got.bytes().begin(), got.bytes().end(), expected.bytes().begin()))
        << "orientation " << orientation;
  }
}

TEST(ResampleArea, AveragesFootprintsAndBlendsWhenEnlarging) {
  const std::uint8_t row[] = {0, 100, 200, 255};
  // Each output averages its footprint: (0 + 100)/2 = 50 and (200 + 255)/2 = 227.5, kept as floats
  // without rounding.
  auto down = resample_area(row, 4, 1, 2, 1);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_FLOAT_EQ(down[0], 50.0f);
  EXPECT_FLOAT_EQ(down[1], 227.5f);
  const std::uint8_t two[] = {0, 90};
  // Enlarging 2 to 3 keeps the end values and blends the middle evenly: 0, 45, 90.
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
