/*
 * Checks the image decoders end to end on pictures built by the fixture helpers: decoding from
 * bytes, from a path, and from an open descriptor bounded by a given size, plus layouts, bit
 * depths, orientation reporting, reduced and pivot decodes, and failure kinds. The helpers pixel
 * and OpenFile read one pixel's raw bytes and hold a read-only descriptor for the length of a
 * test. Decoding reports orientation but does not turn the pixels; apply_orientation or
 * make_upright turn them afterwards, and their eight-entry table is checked against rotations and
 * mirrors composed by hand. Most tests need a writable temporary directory, and one runs ffmpeg
 * through the shell.
 */
#include "morvane/catalog/media/image_decode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/media/orientation.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"

namespace morvane::catalog {
namespace {

using fixtures::Bytes;

// Copies the bpp raw bytes of pixel (x, y) from its row; for 16-bit formats these would be sample
// bytes rather than values, and every caller here passes an 8-bit layout.
std::vector<std::uint8_t> pixel(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  const unsigned bpp = bytes_per_pixel(img.format());
  const std::uint8_t* p = img.row(y) + std::size_t{x} * bpp;
  return {p, p + bpp};
}

// A file opened for reading, closed with the test.
struct OpenFile {
  // O_CLOEXEC keeps the descriptor out of child processes such as the shell that std::system
  // starts; a failed open leaves fd at -1, which the tests check with ASSERT_GE.
  explicit OpenFile(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    // Only a descriptor that actually opened is closed.
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Encodes packed RGB with a row stride of three bytes per pixel at quality 80, copies the encoded
// bytes out, and then releases libwebp's own buffer with WebPFree.
Bytes lossy_webp(unsigned w, unsigned h, const Bytes& rgb) {
  std::uint8_t* mem = nullptr;
  const std::size_t n = WebPEncodeRGB(rgb.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3),
                                      80, &mem);
  Bytes out(mem, mem + n);
  WebPFree(mem);
  return out;
}

// Every decoder gives the same picture from an open file, read a piece at a
// time, as from the file's bytes in memory: pixels, layout, sizes and the
// stated orientation; also with bytes after the picture and for a file cut
// short.
TEST(ImageDecode, AnOpenFileDecodesAsItsBytesInMemory) {
  auto dir = base::TempDir::create("image-input");
  ASSERT_TRUE(dir);
  // The patterns vary by pixel and channel, so a shifted row, a swapped channel or a dropped byte
  // changes the output instead of leaving it equal.
  const auto rgb = fixtures::make_pixels(300, 200, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>((x * 5 + y * 3 + c * 70 + (x * y) % 23) & 0xFF);
  });
  const auto rgba = fixtures::make_pixels(300, 200, 4, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>(c == 3 ? (x + y) & 0xFF : (x * 3 + y * 7 + c * 40) & 0xFF);
  });
  const auto grey = fixtures::make_pixels(300, 200, 1, [](unsigned x, unsigned y, unsigned) {
    return static_cast<std::uint8_t>((x ^ y) & 0xFF);
  });
  // The values stay in 0..3, one for each of the palette's four entries.
  const auto indices = fixtures::make_pixels(300, 200, 1, [](unsigned x, unsigned y, unsigned) {
    return static_cast<std::uint8_t>((x / 10 + y / 10) % 4);
  });
  const Bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  // Sixteen-bit samples i × 37 wrap at 65536; the TIFF's last argument matches the orientation 6
  // that the tiff case expects.
  std::vector<std::uint16_t> deep(300 * 200 * 3);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint16_t>(i * 37);
  fixtures::tiff16_file(dir->path() / "deep.tif", 300, 200, deep, 6);

  // Each case is decoded both from memory and from the open file with the same codec and options;
  // orientation defaults to 1.
  struct Case {
    std::string name;
    Bytes bytes;
    ImageCodec codec;
    DecodeOptions options;
    std::uint8_t orientation = 1;  // as stated by the file
  };
  // The pivot options request an upright decode within 64 and the reduced options a cover of 40,
  // so the file-backed path is checked with options as well as with plain full decodes.
  DecodeOptions pivot;
  pivot.upright_within = 64;
  DecodeOptions reduced;
  reduced.cover_max_side = 40;
  std::vector<Case> cases = {
      {"jpeg", fixtures::jpeg_bytes(300, 200, 3, rgb, 90, 6), ImageCodec::Jpeg, {}, 6},
      {"jpeg pivot", fixtures::jpeg_bytes(300, 200, 3, rgb, 90, 6), ImageCodec::Jpeg, pivot},
      {"jpeg reduced", fixtures::jpeg_bytes(300, 200, 1, grey), ImageCodec::Jpeg, reduced},
      {"png", fixtures::png_bytes(300, 200, PNG_COLOR_TYPE_RGBA, 8, rgba, fixtures::exif_block(3, false)),
       ImageCodec::Png, {}, 3},
      {"gif", fixtures::gif_bytes(300, 200, palette, {indices}, 0), ImageCodec::Gif, {}},
      {"webp lossless", fixtures::webp_rgba_lossless(300, 200, rgba, fixtures::exif_block(8)), ImageCodec::WebP, {}, 8},
      {"webp lossy", lossy_webp(300, 200, rgb), ImageCodec::WebP, {}},
      {"bmp", fixtures::bmp24_bottom_up(300, 200, rgb), ImageCodec::Bmp, {}},
      {"tiff", fixtures::read_file(dir->path() / "deep.tif"), ImageCodec::Tiff, {}, 6},
  };
  // The count is taken before the loop because push_back grows cases and the new copies must not
  // be copied again; each case is copied by value first, since a reference could dangle once the
  // vector reallocates.
  const std::size_t whole = cases.size();
  for (std::size_t i = 0; i < whole; ++i) {
    Case trailing = cases[i];
    trailing.name += " with bytes after it";
    // 100000 filler bytes follow the picture, and both sources must treat them the same way.
    trailing.bytes.insert(trailing.bytes.end(), 100000, 0x5A);
    cases.push_back(std::move(trailing));
  }
  // cases[0] is the full-size JPEG with orientation 6; keeping two thirds of its bytes checks that
  // a cut scan decodes the same from either source.
  Case cut = cases[0];
  cut.name = "jpeg cut short";
  cut.bytes.resize(cut.bytes.size() * 2 / 3);
  cases.push_back(std::move(cut));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path is rewritten for every case; each OpenFile closes at the end of its iteration,
    // before the next write.
    const auto path = dir->path() / "picture";
    fixtures::write_file(path, c.bytes);
    const OpenFile file(path);
    ASSERT_GE(file.fd, 0);
    const auto in_memory = decode_with_codec(c.bytes, c.codec, c.options);
    // The size passed is the exact byte count, so the file-backed input covers the same bytes as
    // the in-memory decode.
    const auto from_file = decode_input_with_codec(ImageInput::file(file.fd, c.bytes.size()), c.codec, c.options);
    ASSERT_TRUE(in_memory) << in_memory.error().to_string();
    ASSERT_TRUE(from_file) << from_file.error().to_string();
    EXPECT_EQ(from_file->image.width(), in_memory->image.width());
    EXPECT_EQ(from_file->image.height(), in_memory->image.height());
    EXPECT_EQ(from_file->image.format(), in_memory->image.format());
    EXPECT_EQ(from_file->full_width, in_memory->full_width);
    EXPECT_EQ(from_file->full_height, in_memory->full_height);
    EXPECT_EQ(from_file->orientation, in_memory->orientation);
    // Only non-pivot cases are compared with the stated orientation; the jpeg pivot case leaves
    // its Case value at the default and is compared only between the two sources.
    if (c.options.upright_within == 0) {
      EXPECT_EQ(from_file->orientation, c.orientation);
    }
    EXPECT_TRUE(std::ranges::equal(from_file->image.bytes(), in_memory->image.bytes()));
  }
}

// The size given bounds every read: bytes the file gained since it was
// measured are never seen.
TEST(ImageDecode, AnOpenFileIsNeverReadPastTheSizeGiven) {
  auto dir = base::TempDir::create("image-input");
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "grown";
  Bytes content(100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  fixtures::write_file(path, content);
  const OpenFile file(path);
  // The file holds 100 bytes but the input is told 60, so every read stops at offset 60.
  const ImageInput input = ImageInput::file(file.fd, 60);
  std::uint8_t buf[64];
  // 30 bytes asked at offset 50 yields 60 − 50 = 10; since content[i] is i, the first and last
  // bytes are 50 and 59.
  EXPECT_EQ(input.read_at(50, buf, 30), 10);
  EXPECT_EQ(buf[0], 50);
  EXPECT_EQ(buf[9], 59);
  // A read starting exactly at the bound returns 0 bytes rather than failing.
  EXPECT_EQ(input.read_at(60, buf, 4), 0);
  // A range past the bound is clipped, not refused: 1000 bytes asked from offset 10 gives 60 − 10
  // = 50.
  auto range = input.read_range(10, 1000);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 50u);
  // A picture whose file grew keeps decoding as the bytes it was measured with.
  const auto rgb = fixtures::make_pixels(40, 30, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>(x * 6 + y + c);
  });
  const Bytes png = fixtures::png_bytes(40, 30, PNG_COLOR_TYPE_RGB, 8, rgb);
  fixtures::write_file(path, png);
  {
    // Appending inside its own scope closes the stream, so the junk is on disk before the file is
    // opened again.
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << "junk that a reader past the size would meet";
  }
  const OpenFile png_file(path);
  // The size given is 12 bytes short of the PNG, so both the appended junk and the picture's last
  // 12 bytes fall outside the input.
  auto picture = decode_input_with_codec(ImageInput::file(png_file.fd, png.size() - 12), ImageCodec::Png);
  ASSERT_TRUE(picture) << "only the end chunk is missing";
  EXPECT_TRUE(std::ranges::equal(picture->image.bytes(), rgb));
}

TEST(ImageDecode, PngWithAlphaFlattensOntoWhite) {
  // Transparent black, half-transparent red, opaque green.
  const Bytes rgba = {0, 0, 0, 0, 255, 0, 0, 128, 0, 200, 0, 255};
  // Decoding keeps the alpha channel; flattening is a separate step.
  auto pic = decode_image_bytes(fixtures::png_bytes(3, 1, PNG_COLOR_TYPE_RGBA, 8, rgba));
  ASSERT_TRUE(pic) << pic.error().to_string();
  EXPECT_EQ(pic->image.format(), PixelFormat::Rgba8);
  const DecodedImage flat = flatten_to_rgb8(pic->image);
  EXPECT_EQ(pixel(flat, 0, 0), (std::vector<std::uint8_t>{255, 255, 255}));
  // With alpha 128 the white weight is 127/255, so the zero channels come out as 127 and red stays
  // at 255.
  EXPECT_EQ(pixel(flat, 1, 0), (std::vector<std::uint8_t>{255, 127, 127}));
  EXPECT_EQ(pixel(flat, 2, 0), (std::vector<std::uint8_t>{0, 200, 0}));
}

TEST(ImageDecode, PngLayoutsKeepTheirDepth) {
  struct Case {
    int color_type, depth;
    PixelFormat want;
  } cases[] = {
      {PNG_COLOR_TYPE_GRAY, 8, PixelFormat::Gray8},
      {PNG_COLOR_TYPE_GRAY, 16, PixelFormat::Gray16},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, PixelFormat::GrayAlpha8},
      {PNG_COLOR_TYPE_RGB, 16, PixelFormat::Rgb16},
      {PNG_COLOR_TYPE_RGBA, 16, PixelFormat::Rgba16},
  };
  for (const auto& c : cases) {
    const unsigned channels = channel_count(c.want);
    // A sample is 1 or 2 bytes, and make_pixels fills channels × bytes lanes per pixel, so each
    // pixel is laid out as the PNG stores it.
    const unsigned bytes = c.depth / 8;
    // Sample value 0x1234 (big-endian in the file) or 0x56 at 8 bits.
    const Bytes px = fixtures::make_pixels(4, 3, channels * bytes, [&](unsigned, unsigned, unsigned i) {
      return static_cast<std::uint8_t>(bytes == 2 ? (i % 2 == 0 ? 0x12 : 0x34) : 0x56);
    });
    auto pic = decode_image_bytes(fixtures::png_bytes(4, 3, c.color_type, c.depth, px));
    ASSERT_TRUE(pic) << pic.error().to_string();
    // The decoder keeps the PNG's depth and channel layout instead of converting to eight-bit RGB.
    EXPECT_EQ(pic->image.format(), c.want) << pixel_format_name(c.want);
    EXPECT_EQ(pic->image.width(), 4u);
    EXPECT_EQ(pic->image.height(), 3u);
    // Index channels × 5 is the first sample of pixel 5, at (1, 1) in a 4-wide image; data16
    // indexes samples, so the stored 0x12, 0x34 pair must read back as the value 0x1234.
    if (bytes == 2) EXPECT_EQ(pic->image.data16()[channels * 5], 0x1234);
    else EXPECT_EQ(pic->image.bytes()[channels * 5], 0x56);
  }
}

TEST(ImageDecode, AnimatedGifGivesItsFirstFrame) {
  const Bytes palette = {255, 0, 0, 0, 0, 255, 0, 0, 0, 9, 9, 9};  // red, blue, (transparent), grey
  // Both frames are 4×4 index maps: the first uses entry 0 throughout and the second entry 1, and
  // the second must never appear.
  const Bytes red(16, 0), blue(16, 1);
  Bytes first = red;
  first[5] = 2;  // one transparent pixel
  // The last argument, 2, matches the palette entry noted as transparent.
  auto pic = decode_image_bytes(fixtures::gif_bytes(4, 4, palette, {first, blue}, 2));
  ASSERT_TRUE(pic) << pic.error().to_string();
  // With a transparent entry in use, the first frame comes out as Rgba8.
  EXPECT_EQ(pic->image.format(), PixelFormat::Rgba8);
  EXPECT_EQ(pixel(pic->image, 0, 0), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Index 5 is (1, 1) in a 4-wide frame; it comes back as all zeros, colour included.
  EXPECT_EQ(pixel(pic->image, 1, 1), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ImageDecode, WebPWithAlphaAndExifOrientation) {
  const Bytes rgba = fixtures::make_pixels(5, 4, 4, [](unsigned x, unsigned y, unsigned c) {
    // Alpha is x × 60 and colour is x × 40 + y × 10 + c; for (3, 2) that gives 140, 141, 142 with
    // alpha 180, which a lossless round trip must keep exactly.
    return static_cast<std::uint8_t>(c == 3 ? x * 60 : (x * 40 + y * 10 + c));
  });
  auto pic = decode_image_bytes(fixtures::webp_rgba_lossless(5, 4, rgba, fixtures::exif_block(8, false)));
  ASSERT_TRUE(pic) << pic.error().to_string();
  EXPECT_EQ(pic->image.format(), PixelFormat::Rgba8);
  EXPECT_EQ(pic->orientation, 8);
  EXPECT_EQ(pixel(pic->image, 3, 2), (std::vector<std::uint8_t>{140, 141, 142, 180}));
}

TEST(ImageDecode, BottomUpBmpComesOutTopRowFirst) {
  const Bytes rgb = fixtures::make_pixels(3, 2, 3, [](unsigned x, unsigned y, unsigned c) {
    // Row 0 is red 200 + x and row 1 is blue 100 + x; the fixture stores the bottom row first, so
    // the decoded (2, 0) must be red 202 and (1, 1) blue 101.
    return static_cast<std::uint8_t>(y == 0 ? (c == 0 ? 200 + x : 0) : (c == 2 ? 100 + x : 0));
  });
  auto pic = decode_image_bytes(fixtures::bmp24_bottom_up(3, 2, rgb));
  ASSERT_TRUE(pic) << pic.error().to_string();
  ASSERT_EQ(pic->image.format(), PixelFormat::Rgb8);
  EXPECT_EQ(pixel(pic->image, 2, 0), (std::vector<std::uint8_t>{202, 0, 0}));
  EXPECT_EQ(pixel(pic->image, 1, 1), (std::vector<std::uint8_t>{0, 0, 101}));
}

TEST(ImageDecode, FfmpegBmpFramesDecode) {
  auto dir = *base::TempDir::create("morvane-bmp");
  const auto out = dir.path() / "frame.bmp";
  // Needs ffmpeg on the PATH; the output path is single-quoted for the shell, -y overwrites it and
  // -nostdin keeps ffmpeg from reading the test's input.
  const std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i color=c=0x3060C0:s=32x24 -frames:v 1 -c:v bmp -y '" +
                          out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // open_image_file chooses the decoder from the .bmp extension.
  auto img = open_image_file(out);
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(img->width(), 32u);
  EXPECT_EQ(img->height(), 24u);
  const DecodedImage rgb = to_rgb8(*img);
  // (31, 23) is the bottom-right pixel, the last in the buffer; each channel of the solid fill is
  // allowed to be off by 3.
  const auto p = pixel(rgb, 31, 23);
  EXPECT_NEAR(p[0], 0x30, 3);
  EXPECT_NEAR(p[1], 0x60, 3);
  EXPECT_NEAR(p[2], 0xC0, 3);
}

TEST(ImageDecode, TruncatedJpegIsPaddedNotRefused) {
  // libjpeg-turbo fills a scan cut short with grey and only warns; the
  // picture keeps its size and its decoded top rows.
  const Bytes px = fixtures::make_pixels(64, 64, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>((x * 4 + y * 2 + c * 50) % 256);
  });
  Bytes jpeg = fixtures::jpeg_bytes(64, 64, 3, px);
  jpeg.resize(jpeg.size() * 6 / 10);
  auto pic = decode_image_bytes(jpeg);
  ASSERT_TRUE(pic) << pic.error().to_string();
  EXPECT_EQ(pic->image.width(), 64u);
  EXPECT_EQ(pic->image.height(), 64u);
  // The top-left pixel lies in the part that decoded; the tolerance of 8 covers lossy compression.
  EXPECT_NEAR(pixel(pic->image, 0, 0)[0], px[0], 8);
}

TEST(ImageDecode, AdobeCmykJpegBecomesRgb) {
  Bytes cmyk(16 * 16 * 4);
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    cmyk[i] = 200, cmyk[i + 1] = 100, cmyk[i + 2] = 50, cmyk[i + 3] = 255;  // inverted inks, no black
  }
  auto pic = decode_image_bytes(fixtures::jpeg_cmyk_bytes(16, 16, cmyk));
  ASSERT_TRUE(pic) << pic.error().to_string();
  ASSERT_EQ(pic->image.format(), PixelFormat::Rgb8);
  // With this storage the expected RGB is the stored first three bytes, 200, 100, 50; the
  // tolerance of 4 covers the lossy round trip.
  const auto p = pixel(pic->image, 7, 7);
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 100, 4);
  EXPECT_NEAR(p[2], 50, 4);
}

TEST(ImageDecode, HugeHeaderFailsOnTheAllocationLimit) {
  // The fixture holds only a header, so the failure must come from the stated 50000×50000 size
  // alone.
  auto pic = decode_image_bytes(fixtures::png_header_only(50000, 50000));
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().kind, CatalogErrorKind::Image);
  EXPECT_NE(pic.error().text.find("allocation limit"), std::string::npos) << pic.error().text;
}

TEST(ImageDecode, EmptyAndUnknownFilesFailClearly) {
  auto dir = *base::TempDir::create("morvane-decode");
  const auto empty = dir.path() / "empty.png";
  // An empty file fails as Image, not Io: it opens, but no format can be found in it.
  fixtures::write_file(empty, {});
  auto a = decode_image_path(empty);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, CatalogErrorKind::Image);
  // A missing path, and a directory below, fail as Io.
  auto b = decode_image_path(dir.path() / "missing.jpg");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, CatalogErrorKind::Io);
  // Five bytes that match no format produce this exact message.
  auto c = decode_image_bytes(Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "the image format could not be determined");
  auto d = decode_image_path(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, CatalogErrorKind::Io);
}

TEST(ImageDecode, ContentBeatsTheExtensionExceptForOpenImageFile) {
  auto dir = *base::TempDir::create("morvane-decode");
  const Bytes png = fixtures::png_bytes(2, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(4, 7));
  const auto named_jpg = dir.path() / "really-png.jpg";
  fixtures::write_file(named_jpg, png);
  // decode_image_path goes by the content, so the .jpg name does not stop the PNG from decoding.
  auto pic = decode_image_path(named_jpg);
  ASSERT_TRUE(pic) << pic.error().to_string();
  EXPECT_EQ(pic->image.format(), PixelFormat::Gray8);
  // open_image_file goes by the extension alone.
  auto by_ext = open_image_file(named_jpg);
  ASSERT_FALSE(by_ext);
  EXPECT_EQ(by_ext.error().kind, CatalogErrorKind::Image);
  const auto upper = dir.path() / "pic.PNG";
  fixtures::write_file(upper, png);
  // The extension match ignores letter case.
  EXPECT_TRUE(open_image_file(upper));
  const auto bare = dir.path() / "noext";
  fixtures::write_file(bare, png);
  // With no extension, open_image_file has nothing to choose by.
  auto none = open_image_file(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "unsupported image format");
}

TEST(ImageDecode, OrientationIsReportedNotApplied) {
  const Bytes px = fixtures::make_pixels(40, 20, 3, [](unsigned x, unsigned, unsigned) {
    return static_cast<std::uint8_t>(x * 6);
  });
  // The stated orientation 6 is returned while the pixels stay 40 wide; apply_orientation then
  // swaps the sides to 20×40.
  auto jpeg = decode_image_bytes(fixtures::jpeg_bytes(40, 20, 3, px, 90, 6));
  ASSERT_TRUE(jpeg) << jpeg.error().to_string();
  EXPECT_EQ(jpeg->orientation, 6);
  EXPECT_EQ(jpeg->image.width(), 40u);
  const DecodedImage upright = apply_orientation(std::move(jpeg->image), jpeg->orientation);
  EXPECT_EQ(upright.width(), 20u);
  EXPECT_EQ(upright.height(), 40u);

  auto png = decode_image_bytes(fixtures::png_bytes(3, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(6, 1), fixtures::exif_block(3, false)));
  ASSERT_TRUE(png) << png.error().to_string();
  EXPECT_EQ(png->orientation, 3);

  auto dir = *base::TempDir::create("morvane-tiff");
  std::vector<std::uint16_t> rgb(5 * 3 * 3);
  // Sample i is 1000 × i + 7, so sample 20 is 20007, and the largest, sample 44, is 44007, which
  // still fits in 16 bits.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint16_t>(1000 * i + 7);
  fixtures::tiff16_file(dir.path() / "deep.tif", 5, 3, rgb, 5);
  auto tiff = decode_image_path(dir.path() / "deep.tif");
  ASSERT_TRUE(tiff) << tiff.error().to_string();
  EXPECT_EQ(tiff->image.format(), PixelFormat::Rgb16);
  EXPECT_EQ(tiff->orientation, 5);
  // Sample 20 is channel 2 of pixel 6, at (1, 1); finding it at its stored index shows that
  // orientation 5 was reported without turning the pixels, and that 16-bit values survive exactly.
  EXPECT_EQ(tiff->image.data16()[20], rgb[20]);
}

TEST(ImageDecode, ReducedJpegDecodeCoversTheTargetAndKeepsTheFullSize) {
  const Bytes px = fixtures::make_pixels(1000, 800, 1, [](unsigned x, unsigned y, unsigned) {
    return static_cast<std::uint8_t>((x + y) / 8);
  });
  const Bytes jpeg = fixtures::jpeg_bytes(1000, 800, 1, px);
  // The results are 1/2, 1/4 and 1/8 scales whose sides both stay at or above the cover; for
  // example, 200 gives 250×200 with the short side exactly 200. A cover of 0, or one larger than
  // the picture, leaves the full 1000×800.
  struct Case {
    std::uint32_t cover, w, h;
  } cases[] = {{384, 500, 400}, {200, 250, 200}, {100, 125, 100}, {0, 1000, 800}, {1600, 1000, 800}};
  for (const auto& c : cases) {
    auto pic = decode_image_bytes(jpeg, DecodeOptions{c.cover});
    ASSERT_TRUE(pic) << pic.error().to_string();
    EXPECT_EQ(pic->image.width(), c.w) << c.cover;
    EXPECT_EQ(pic->image.height(), c.h) << c.cover;
    // In every case the full size reported is the stored 1000×800, whatever scale was decoded.
    EXPECT_EQ(pic->full_width, 1000u);
    EXPECT_EQ(pic->full_height, 800u);
  }
}

// A pivot decode gives, sample for sample, the upright picture shrunk with
// the Triangle filter, and reports the upright full size: for every
// orientation, grey, RGB and CMYK, a scan cut short, and a picture that
// already fits.
TEST(ImageDecode, PivotDecodeEqualsTurningThenShrinking) {
  const unsigned w = 203, h = 151;
  auto noisy = [](unsigned x, unsigned y, unsigned c) {
    // Hash-like noise makes any rounding difference between the two paths show up in most pixels.
    return static_cast<std::uint8_t>((x * 5 + y * 3 + c * 70 + ((x * 7919u + y * 104729u) >> 3) % 41) % 256);
  };
  struct Case {
    std::string name;
    Bytes jpeg;
    std::uint32_t side;
  };
  std::vector<Case> cases;
  for (unsigned channels : {1u, 3u}) {
    const Bytes px = fixtures::make_pixels(w, h, channels, noisy);
    // o runs from 0 to 8: 1 to 8 are the table's orientations and 0 lies outside it.
    for (int o = 0; o <= 8; ++o)
      cases.push_back({"channels " + std::to_string(channels) + " orientation " + std::to_string(o),
                       fixtures::jpeg_bytes(w, h, channels, px, 90, o), 64});
  }
  Bytes cut = fixtures::jpeg_bytes(w, h, 3, fixtures::make_pixels(w, h, 3, noisy), 90, 6);
  cut.resize(cut.size() * 6 / 10);
  cases.push_back({"cut short", cut, 64});
  // CMYK uses a side of 100; the last case's 512 exceeds both sides of 203×151, so the pivot has
  // nothing to shrink.
  cases.push_back({"cmyk", fixtures::jpeg_cmyk_bytes(w, h, fixtures::make_pixels(w, h, 4, noisy)), 100});
  cases.push_back({"fits already", fixtures::jpeg_bytes(w, h, 3, fixtures::make_pixels(w, h, 3, noisy), 90, 8), 512});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reference path: a full decode, turned upright, then shrunk to the target.
    auto stored = decode_image_bytes(c.jpeg);
    ASSERT_TRUE(stored) << stored.error().to_string();
    const DecodedPicture upright = make_upright(std::move(*stored));
    const ImageSize target = fit_within(upright.image.width(), upright.image.height(), c.side);
    const DecodedImage expected = resize_image(upright.image, target.width, target.height, ResampleFilter::Triangle);

    DecodeOptions options;
    options.upright_within = c.side;
    auto pivot = decode_image_bytes(c.jpeg, options);
    ASSERT_TRUE(pivot) << pivot.error().to_string();
    const DecodedPicture got = make_upright(std::move(*pivot));
    EXPECT_EQ(got.full_width, upright.full_width);
    EXPECT_EQ(got.full_height, upright.full_height);
    // The pivot result is shrunk to the same target and must equal the reference byte for byte,
    // with no tolerance.
    const DecodedImage shrunk = resize_image(got.image, target.width, target.height, ResampleFilter::Triangle);
    ASSERT_EQ(shrunk.format(), expected.format());
    ASSERT_EQ(shrunk.width(), expected.width());
    ASSERT_EQ(shrunk.height(), expected.height());
    EXPECT_TRUE(std::equal(shrunk.bytes().begin(), shrunk.bytes().end(), expected.bytes().begin()));
  }
}

// The orientation table, checked against rotations and mirrors composed
// one step at a time, on several shapes and pixel sizes. The pixels are
// turned in the image's own buffer: a full-size picture is never held twice.
TEST(Orientation, TableOfEightTransformsInTheImagesOwnBuffer) {
  using Grid = std::vector<std::vector<int>>;
  // Output row x, column H − 1 − y receives g[y][x], so the first input row becomes the last
  // output column.
  auto rot90 = [](const Grid& g) {  // clockwise
    Grid r(g[0].size(), std::vector<int>(g.size()));
    for (std::size_t y = 0; y < g.size(); ++y)
      for (std::size_t x = 0; x < g[0].size(); ++x) r[x][g.size() - 1 - y] = g[y][x];
    return r;
  };
  auto mirror = [](Grid g) {
    for (auto& row : g) std::reverse(row.begin(), row.end());
    return g;
  };
  auto flip = [](Grid g) {
    std::reverse(g.begin(), g.end());
    return g;
  };
  struct Shape {
    std::uint32_t w, h;
  };
  for (const Shape shape : {Shape{3, 2}, Shape{7, 5}, Shape{1, 4}, Shape{4, 4}, Shape{6, 1}}) {
    const std::uint32_t w = shape.w, h = shape.h;
    Grid src(h, std::vector<int>(w));
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) src[y][x] = static_cast<int>(y * w + x);
    // Indexed by orientation, with entry 0 as filler so that want[o] lines up with o; entries 5
    // and 7 are the transpose and the anti-transpose, each written as a mirror after a turn.
    const Grid want[9] = {src,
                          src,
                          mirror(src),
                          rot90(rot90(src)),
                          flip(src),
                          mirror(rot90(src)),
                          rot90(src),
                          mirror(rot90(rot90(rot90(src)))),
                          rot90(rot90(rot90(src)))};
    // Values 0 and 9 fall outside the table and must leave the image unchanged.
    for (int o = 0; o <= 9; ++o) {
      for (PixelFormat fmt : {PixelFormat::Gray8, PixelFormat::Rgb8, PixelFormat::Rgb16}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " orientation " << o << " " << pixel_format_name(fmt));
        DecodedImage img = DecodedImage::allocate(w, h, fmt);
        const unsigned c = channel_count(fmt);
        const bool wide = fmt == PixelFormat::Rgb16;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned k = 0; k < c; ++k) {
              // Each sample is 7 × cell + channel; the largest, in the 7×5 shape, is 34 × 7 + 2 =
              // 240, so it fits the eight-bit formats too.
              const int v = src[y][x] * 7 + static_cast<int>(k);
              // Rgb16 is written through data16, which indexes samples; the eight-bit formats are
              // written through row bytes.
              if (wide) img.data16()[(y * w + x) * c + k] = static_cast<std::uint16_t>(v);
              else img.row(y)[x * c + k] = static_cast<std::uint8_t>(v);
            }
        const std::uint8_t* buffer = img.bytes().data();
        const DecodedImage out = apply_orientation(std::move(img), o);
        EXPECT_EQ(out.bytes().data(), buffer);
        const Grid& g = (o >= 1 && o <= 8) ? want[o] : src;
        ASSERT_EQ(out.height(), g.size());
        ASSERT_EQ(out.width(), g[0].size());
        for (std::uint32_t y = 0; y < out.height(); ++y)
          for (std::uint32_t x = 0; x < out.width(); ++x)
            for (unsigned k = 0; k < c; ++k) {
              const std::size_t at = (std::size_t{y} * out.width() + x) * c + k;
              const int v = wide ? out.data16()[at] : out.bytes()[at];
              EXPECT_EQ(v, g[y][x] * 7 + static_cast<int>(k)) << "at " << x << "," << y;
            }
      }
    }
  }
}

TEST(Orientation, ExifBlocksAreReadDefensively) {
  // Both forms of the block read 6.
  EXPECT_EQ(exif_orientation(fixtures::exif_block(6)), 6);
  EXPECT_EQ(exif_orientation(fixtures::exif_block(6, false)), 6);
  // An out-of-range value, a block cut to 20 bytes and an empty block all fall back to 1.
  EXPECT_EQ(exif_orientation(fixtures::exif_block(9)), 1);
  Bytes cut = fixtures::exif_block(6);
  cut.resize(20);
  EXPECT_EQ(exif_orientation(cut), 1);
  EXPECT_EQ(exif_orientation({}), 1);
}

}  // namespace
}  // namespace morvane::catalog
