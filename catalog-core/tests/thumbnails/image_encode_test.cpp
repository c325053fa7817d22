/*
 * Exercises encode_webp and encode_cache_image, which scale a DecodedImage to a cache size and
 * write it as WebP or JPEG. Each test reads the written file back with decode_image_path and
 * checks its size, its pixels or its sniffed format. Sizes follow the long edge of each cache
 * kind: 384 for Thumbnail, 1600 for Preview and 512 for Pivot in these cases. Transparent pixels
 * are flattened onto white, and a path that cannot be written gives an Io error.
 */
#include "morvane/catalog/thumbnails/image_encode.h"

#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/media/image_decode.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

TEST(EncodeWebp, OutputSizesAndValidFiles) {
  auto dir = *base::TempDir::create("morvane-encode");
  // Each case gives the source size and then the expected size. The long edge is cut to the kind's
  // limit and the short edge is scaled and rounded to nearest: 385x200 gives 200*384/385 = 199.48,
  // so 199, and 513x100 gives 99.8, so 100. 384x200 already fits and stays as it is, and 1x10000
  // keeps a width of 1 although 384/10000 would round to zero.
  struct Case {
    std::uint32_t w, h;
    CacheImageKind kind;
    ThumbnailFormat format;
    std::uint32_t ew, eh;
  } cases[] = {
      {4000, 3000, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 384, 288},
      {4000, 3000, CacheImageKind::Preview, ThumbnailFormat::Jpeg, 1600, 1200},
      {384, 200, CacheImageKind::Thumbnail, ThumbnailFormat::Jpeg, 384, 200},
      {385, 200, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 384, 199},
      {1, 10000, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 1, 384},
      {513, 100, CacheImageKind::Pivot, ThumbnailFormat::Jpeg, 512, 100},
  };
  int n = 0;
  for (const auto& c : cases) {
    DecodedImage img = DecodedImage::allocate(c.w, c.h, PixelFormat::Gray16);
    // Fills the Gray16 samples with a repeating ramp (i*7, wrapping at 65536) so the image is not
    // flat.
    for (std::size_t i = 0; i < std::size_t{c.w} * c.h; ++i) img.data16()[i] = static_cast<std::uint16_t>(i * 7);
    // The counter n gives each case its own file, and the file is named with the format's
    // extension.
    const fs::path out = dir.path() / ("out" + std::to_string(n++) + "." + std::string(thumbnail_format_extension(c.format)));
    auto ok = encode_webp(img, c.kind, c.format, 80, out);
    ASSERT_TRUE(ok) << ok.error().to_string();
    auto back = decode_image_path(out);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->image.width(), c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(back->image.height(), c.eh) << c.w << "x" << c.h;
    // The header bytes must sniff as the requested format, so the format argument, not the
    // function's name, decides the container.
    const auto head = fixtures::read_file(out);
    EXPECT_EQ(detect_image_format(head),
              c.format == ThumbnailFormat::WebP ? SniffedFormat::WebP : SniffedFormat::Jpeg);
  }
}

TEST(EncodeWebp, TransparencyBecomesWhiteAndOpaqueKeepsColour) {
  auto dir = *base::TempDir::create("morvane-encode");
  DecodedImage img = DecodedImage::allocate(16, 16, PixelFormat::Rgba8);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::uint8_t* p = img.row(y) + 4 * x;
      // The left half is fully transparent over a dark colour and the right half is opaque red, so
      // after encoding the dark colour must not show through.
      if (x < 8) {
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 0;  // transparent
      } else {
        p[0] = 200, p[1] = 40, p[2] = 40, p[3] = 255;
      }
    }
  for (auto format : {ThumbnailFormat::WebP, ThumbnailFormat::Jpeg}) {
    const fs::path out = dir.path() / ("alpha." + std::string(thumbnail_format_extension(format)));
    ASSERT_TRUE(encode_webp(img, CacheImageKind::Thumbnail, format, 100, out));
    auto back = decode_image_path(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->image.format(), PixelFormat::Rgb8);  // encoded without alpha
    // Pixel (1,8) lies in the transparent half and pixel (14,8) in the opaque half, and Rgb8 rows
    // hold 3 bytes per pixel. The tolerances allow for lossy coding even at quality 100.
    const std::uint8_t* white = back->image.row(8) + 3 * 1;
    const std::uint8_t* red = back->image.row(8) + 3 * 14;
    EXPECT_GE(white[0], 245);
    EXPECT_GE(white[2], 245);
    EXPECT_NEAR(red[0], 200, 12);
    EXPECT_NEAR(red[1], 40, 12);
  }
}

TEST(EncodeWebp, ReducedDecodesUseTheFullSizeForTheTarget) {
  auto dir = *base::TempDir::create("morvane-encode");
  const auto px = fixtures::make_pixels(770, 400, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>((x + 2 * y + 60 * c) % 256);
  });
  // DecodeOptions{384} lets the decoder scale down while decoding, and 770 halves to 385, the
  // smallest scale that still covers 384.
  auto pic = decode_image_bytes(fixtures::jpeg_bytes(770, 400, 3, px), DecodeOptions{384});
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->image.width(), 385u);  // half scale covers 384 x 199
  const fs::path out = dir.path() / "t.webp";
  // The target comes from full_width and full_height (770x400 gives 384x199), not from the reduced
  // image, so the encoder scales the reduced pixels to the full-size target.
  ASSERT_TRUE(encode_cache_image(pic->image, cache_image_size(pic->full_width, pic->full_height,
                                                              CacheImageKind::Thumbnail),
                                 ThumbnailFormat::WebP, 80, out));
  auto back = decode_image_path(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.width(), 384u);
  EXPECT_EQ(back->image.height(), 199u);
}

TEST(EncodeWebp, UnwritableOutputIsAnIoError) {
  DecodedImage img = DecodedImage::allocate(4, 4, PixelFormat::Rgb8);
  for (auto format : {ThumbnailFormat::WebP, ThumbnailFormat::Jpeg}) {
    // Writing below a folder that does not exist fails as Io for both formats.
    auto r = encode_webp(img, CacheImageKind::Thumbnail, format, 80, "/nonexistent-dir/x/out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CatalogErrorKind::Io);
  }
}

}  // namespace
}  // namespace morvane::catalog
