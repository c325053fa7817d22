// Layout variants of BMP and TIFF as FFmpeg writes them (FFmpeg hands video
// frames over as BMP), and damaged files of every built-in codec. A 32-bit
// BMP without an alpha mask is opaque RGB: its fourth byte is padding.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <random>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/pixel_convert.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// An output extension, the FFmpeg pixel format to write, the format the decoder must report, and
// whether the colour survives that layout.
struct Variant {
  const char* ext;
  const char* pix_fmt;
  PixelFormat want;
  bool colour_exact;  // the source colour survives the layout
};

// One solid colour at 34 by 22 is written in every layout. Palette, grey and one-bit layouts lose
// the colour, so only exact ones compare pixels. The 16-bit TIFFs stay at 16 bits, and RGBA TIFF
// keeps alpha.
TEST(ImageCodecVariants, FfmpegBmpAndTiffLayouts) {
  auto dir = *base::TempDir::create("morvane-variants");
  const Variant variants[] = {
      {"bmp", "bgr24", PixelFormat::Rgb8, true},     {"bmp", "bgra", PixelFormat::Rgb8, true},
      {"bmp", "rgb555", PixelFormat::Rgb8, true},    {"bmp", "rgb565", PixelFormat::Rgb8, true},
      {"bmp", "pal8", PixelFormat::Rgb8, false},     {"bmp", "gray", PixelFormat::Rgb8, false},
      {"bmp", "monob", PixelFormat::Rgb8, false},    {"tif", "rgb24", PixelFormat::Rgb8, true},
      {"tif", "rgb48le", PixelFormat::Rgb16, true},  {"tif", "rgba", PixelFormat::Rgba8, true},
      {"tif", "gray16le", PixelFormat::Gray16, false}, {"tif", "gray", PixelFormat::Gray8, false},
      {"tif", "pal8", PixelFormat::Rgb8, false},     {"tif", "monob", PixelFormat::Rgb8, false},
      {"tif", "yuv420p", PixelFormat::Rgb8, true},
  };
  // One FFmpeg run writes every variant.
  std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i color=c=0x3868C0:s=34x22";
  std::vector<fs::path> outs;
  // Names come from the index, so outs[i] pairs with variants[i]. Each output repeats its own
  // frame count and pixel format.
  for (const Variant& v : variants) {
    outs.push_back(dir.path() / ("v" + std::to_string(outs.size()) + "." + v.ext));
    cmd += std::string(" -frames:v 1 -pix_fmt ") + v.pix_fmt + " -y '" + outs.back().string() + "'";
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const Variant& v = variants[i];
    auto pic = decode_image_path(outs[i]);
    ASSERT_TRUE(pic) << v.ext << " " << v.pix_fmt << ": " << pic.error().to_string();
    EXPECT_EQ(pic->image.format(), v.want) << v.ext << " " << v.pix_fmt;
    EXPECT_EQ(pic->image.width(), 34u) << v.pix_fmt;
    EXPECT_EQ(pic->image.height(), 22u) << v.pix_fmt;
    if (v.colour_exact) {
      const DecodedImage rgb = flatten_to_rgb8(pic->image);
      // The last pixel of the last row, (33,21), exposes wrong row order or stride.
      const std::uint8_t* p = rgb.row(21) + 3 * 33;
      EXPECT_NEAR(p[0], 0x38, 10) << v.ext << " " << v.pix_fmt;
      EXPECT_NEAR(p[1], 0x68, 10) << v.ext << " " << v.pix_fmt;
      EXPECT_NEAR(p[2], 0xC0, 10) << v.ext << " " << v.pix_fmt;
    }
  }
}

// Each intact sample must decode. Then every prefix, taken at steps of a sixtieth of its size (at
// least 1), and 150 copies with one to four random bytes overwritten are decoded from memory and
// through an open file. Each result must either be consistent or fail with kind Image.
TEST(ImageCodecVariants, DamagedFilesFailOrDecodeButNeverCrash) {
  auto dir = *base::TempDir::create("morvane-damaged");
  const Bytes rgba = fixtures::make_pixels(21, 13, 4, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>(x * 11 + y * 5 + c * 70);
  });
  const Bytes rgb = fixtures::make_pixels(21, 13, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>(x * 11 + y * 5 + c * 70);
  });
  std::vector<std::uint16_t> rgb16(21 * 13 * 3, 4242);
  fixtures::tiff16_file(dir.path() / "t.tif", 21, 13, rgb16);
  Bytes indices(21 * 13);
  // Indices cycle through the four palette colours, and the GIF uses them for two frames.
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 4);
  const struct {
    ImageCodec codec;
    Bytes bytes;
  } samples[] = {
      {ImageCodec::Png, fixtures::png_bytes(21, 13, PNG_COLOR_TYPE_RGBA, 8, rgba)},
      {ImageCodec::Jpeg, fixtures::jpeg_bytes(21, 13, 3, rgb, 80, 6)},
      {ImageCodec::Gif, fixtures::gif_bytes(21, 13, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}, {indices, indices}, 1)},
      {ImageCodec::WebP, fixtures::webp_rgba_lossless(21, 13, rgba, fixtures::exif_block(3, false))},
      {ImageCodec::Bmp, fixtures::bmp24_bottom_up(21, 13, rgb)},
      {ImageCodec::Tiff, fixtures::read_file(dir.path() / "t.tif")},
  };
  // The same bytes as an open file, read a piece at a time.
  const auto through_file = [&dir](const Bytes& bytes, ImageCodec codec) {
    const auto path = dir.path() / "damaged";
    fixtures::write_file(path, bytes);
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return decode_input_with_codec(ImageInput::file(fd.get(), bytes.size()), codec);
  };
  const auto expect_sound = [](const CatalogResult<DecodedPicture>& got) {
    if (got) {
      // A success must hold exactly row_bytes times height bytes.
      EXPECT_EQ(got->image.size_bytes(), got->image.row_bytes() * got->image.height());
    } else {
      EXPECT_EQ(got.error().kind, CatalogErrorKind::Image);
    }
  };
  // A fixed seed makes the damaged bytes the same on every run.
  std::mt19937 rng(12345);
  for (const auto& s : samples) {
    ASSERT_TRUE(decode_with_codec(s.bytes, s.codec)) << static_cast<int>(s.codec);
    // A 1200-byte sample gives step 20, about 60 prefixes. Samples under 60 bytes give step 1.
    const std::size_t step = std::max<std::size_t>(1, s.bytes.size() / 60);
    for (std::size_t cut = 0; cut < s.bytes.size(); cut += step) {
      const Bytes prefix(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      expect_sound(decode_with_codec(prefix, s.codec));
      expect_sound(through_file(prefix, s.codec));
    }
    for (int round = 0; round < 150; ++round) {
      Bytes damaged = s.bytes;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // rng() % 4 gives 1 to 4 writes. A write may put back the byte that was already there.
      for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
      expect_sound(decode_with_codec(damaged, s.codec));
      expect_sound(through_file(damaged, s.codec));
    }
  }
}

}  // namespace
}  // namespace morvane::catalog
