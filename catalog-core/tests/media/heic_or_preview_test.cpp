/*
 * Tests decode_heic_or_preview, which decodes HEIF-family files through libheif and RAW files
 * through the JPEG preview embedded in them. The RAW route only works once an ExifTool command has
 * been published. The inputs are built three ways: libheif's encoder API for a HEIC with a
 * rotation, the heif-enc tool for HEIC and AVIF files with alpha, and a hand-laid TIFF-structured
 * RAW. Each result is nested. An outer error means the file was this route's but failed; an empty
 * inner value means the file is not this route's. Publishing ExifTool keeps the first command, so
 * the RAW test checks the unpublished state before it publishes anything.
 */
#include "morvane/catalog/media/heic_or_preview.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// Copies one pixel's bytes: the start of row y plus x times the bytes per pixel.
std::vector<std::uint8_t> px(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + std::size_t{x} * bytes_per_pixel(img.format());
  return {p, p + bytes_per_pixel(img.format())};
}

// The 24-level tolerance per channel allows for lossy encoding.
void expect_near_rgb(const std::vector<std::uint8_t>& got, int r, int g, int b) {
  ASSERT_GE(got.size(), 3u);
  EXPECT_NEAR(got[0], r, 24);
  EXPECT_NEAR(got[1], g, 24);
  EXPECT_NEAR(got[2], b, 24);
}

// Left half red, right half blue.
Bytes halves(unsigned w, unsigned h, unsigned channels) {
  // Channel 3 is alpha, zero for x below w/4. The other channels give red for x below w/2 and blue
  // otherwise, with green always 0. For w 64, x 0 to 15 are transparent and x 16 to 31 are opaque
  // red.
  return fixtures::make_pixels(w, h, channels, [w](unsigned x, unsigned, unsigned c) -> std::uint8_t {
    if (c == 3) return x < w / 4 ? 0 : 255;  // first quarter transparent
    const bool red = x < w / 2;
    return c == 0 ? (red ? 255 : 0) : c == 2 ? (red ? 0 : 255) : 0;
  });
}

// A HEIC whose irot asks for a quarter turn clockwise (heif-enc cannot write
// one, so it goes through libheif's encoder API).
void write_rotated_heic(const fs::path& out, unsigned w, unsigned h) {
  // Builds the image with libheif's encoder so the orientation can be set. Every handle is
  // released in reverse order at the end.
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code, heif_error_Ok);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* img = nullptr;
  ASSERT_EQ(heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB,
                              heif_chroma_interleaved_RGB, &img).code,
            heif_error_Ok);
  ASSERT_EQ(heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h), 8).code,
            heif_error_Ok);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  const Bytes rgb = halves(w, h, 3);
  // Copies row by row because the plane's stride may be wider than w times 3.
  for (unsigned y = 0; y < h; ++y) std::memcpy(plane + y * stride, rgb.data() + y * w * 3, w * 3);
  heif_encoding_options* opts = heif_encoding_options_alloc();
  opts->image_orientation = heif_orientation_rotate_90_cw;
  ASSERT_EQ(heif_context_encode_image(ctx, img, enc, opts, nullptr).code, heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(ctx, out.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(opts);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
}

void run_or_fail(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The 64 by 32 image with a quarter-turn clockwise comes out 32 by 64. The red left half moves to
// the top, so (16,8) is red and (16,56) is blue.
TEST(DecodeHeif, RotatedHeicComesOutUpright) {
  auto dir = *base::TempDir::create("morvane-heif");
  const fs::path heic = dir.path() / "turned.heic";
  write_rotated_heic(heic, 64, 32);
  auto got = decode_heic_or_preview(heic, std::nullopt, "heic");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  const DecodedImage& img = **got;
  EXPECT_EQ(img.format(), PixelFormat::Rgb8);
  EXPECT_EQ(img.width(), 32u);
  EXPECT_EQ(img.height(), 64u);
  expect_near_rgb(px(img, 16, 8), 255, 0, 0);   // the left half is now on top
  expect_near_rgb(px(img, 16, 56), 0, 0, 255);
  // The same bytes handed over in memory, or the file handed over open (read
  // as libheif asks), decode alike.
  const Bytes bytes = fixtures::read_file(heic);
  // The bytes are passed in memory with an unrelated extension, so routing goes by content.
  auto mem = decode_heic_or_preview(heic, std::span<const std::uint8_t>(bytes), "whatever");
  ASSERT_TRUE(mem && *mem);
  EXPECT_EQ((*mem)->height(), 64u);
  const base::UniqueFd fd(::open(heic.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The path does not exist, so the decode must read from the open descriptor. Its pixels must
  // equal the decode from the path.
  auto open = decode_heic_or_preview(dir.path() / "absent", ImageInput::file(fd.get(), bytes.size()), "whatever");
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_TRUE(*open);
  EXPECT_TRUE(std::ranges::equal((*open)->bytes(), img.bytes()));
}

// Even with an RGBA source the result is Rgb8. (40,20) lies in the opaque blue half.
TEST(DecodeHeif, AlphaIsDiscardedAndAvifDecodes) {
  auto dir = *base::TempDir::create("morvane-heif");
  const fs::path png = dir.path() / "alpha.png";
  fixtures::write_file(png, fixtures::png_bytes(64, 48, PNG_COLOR_TYPE_RGBA, 8, halves(64, 48, 4)));
  const fs::path heic = dir.path() / "alpha.heic", avif = dir.path() / "alpha.avif";
  run_or_fail("heif-enc -q 90 -o '" + heic.string() + "' '" + png.string() + "' >/dev/null 2>&1");
  run_or_fail("heif-enc -A -q 90 -o '" + avif.string() + "' '" + png.string() + "' >/dev/null 2>&1");
  for (const fs::path& p : {heic, avif}) {
    // The extension is passed without its leading dot.
    auto got = decode_heic_or_preview(p, std::nullopt, p.extension().string().substr(1));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got) << p;
    EXPECT_EQ((*got)->format(), PixelFormat::Rgb8);
    EXPECT_EQ((*got)->width(), 64u);
    EXPECT_EQ((*got)->height(), 48u);
    expect_near_rgb(px(**got, 40, 20), 0, 0, 255);
  }
}

// Content is checked first. A JPEG named .heic gives an empty inner value; junk named .heic goes
// to libheif and fails with kind Other.
TEST(DecodeHeicOrPreview, RoutesByContentThenExtension) {
  auto dir = *base::TempDir::create("morvane-heif");
  // A JPEG named .heic is not this route's.
  const fs::path jpeg = dir.path() / "really.heic";
  fixtures::write_file(jpeg, fixtures::jpeg_bytes(8, 8, 1, Bytes(64, 9)));
  auto a = decode_heic_or_preview(jpeg, std::nullopt, "heic");
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  // Unrecognisable content with a HEIF extension goes to libheif and fails there.
  const fs::path junk = dir.path() / "junk.heic";
  fixtures::write_file(junk, Bytes(100, 0x42));
  auto b = decode_heic_or_preview(junk, std::nullopt, "heic");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, CatalogErrorKind::Other);
  // rfind with position 0 returns 0 only when the text begins with the given prefix.
  EXPECT_EQ(b.error().text.rfind("libheif could not read " + junk.string() + ": ", 0), 0u) << b.error().text;
  // Case matters: HEIC is no HEIF extension.
  auto c = decode_heic_or_preview(junk, std::nullopt, "HEIC");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

// A minimal TIFF-based RAW: IFD0 with the orientation and a SubIFD whose
// JpgFromRawStart / JpgFromRawLength point at an embedded JPEG.
Bytes raw_with_preview(const Bytes& jpeg, std::uint16_t orientation) {
  // Lays out a little-endian TIFF. The helpers write 16- and 32-bit values low byte first. Each
  // entry is 12 bytes, and a single short value is padded to four bytes. IFD0 sits at 8 and is
  // 2+6*12+4 = 78 bytes, so the SubIFD starts at 86, and its 54 bytes put the make string at 140.
  // The JPEG follows that string and its terminator, rounded up to an even offset.
  Bytes b;
  auto u16 = [&](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    if (type == 3 && count == 1) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  };
  const std::string make = "NIKON CORPORATION";
  const std::uint32_t ifd0 = 8, ifd0_entries = 6, ifd0_size = 2 + ifd0_entries * 12 + 4;
  const std::uint32_t sub = ifd0 + ifd0_size, sub_entries = 4, sub_size = 2 + sub_entries * 12 + 4;
  const std::uint32_t make_at = sub + sub_size;
  const std::uint32_t jpeg_at = make_at + static_cast<std::uint32_t>(make.size() + 1 + 1) / 2 * 2;
  b = {'I', 'I', 42, 0};
  u32(ifd0);
  u16(ifd0_entries);
  entry(0x100, 4, 1, 16);
  entry(0x101, 4, 1, 16);
  entry(0x10F, 2, static_cast<std::uint32_t>(make.size() + 1), make_at);
  entry(0x110, 2, 4, 'D' | ('9' << 8) | ('0' << 16));  // Model "D90"
  entry(0x112, 3, 1, orientation);
  entry(0x14A, 4, 1, sub);
  // A zero next-IFD offset ends the chain.
  u32(0);
  u16(sub_entries);
  entry(0xFE, 4, 1, 0);
  entry(0x103, 3, 1, 6);
  entry(0x201, 4, 1, jpeg_at);
  entry(0x202, 4, 1, static_cast<std::uint32_t>(jpeg.size()));
  u32(0);
  b.insert(b.end(), make.begin(), make.end());
  // Pads with zeros up to the JPEG offset. With an empty JPEG the length entry is 0, which is the
  // file without a preview.
  b.resize(jpeg_at, 0);
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

// RAW is not this route's until ExifTool is published. After that the preview is decoded and
// turned, a file whose preview has length 0 is an error, and a JPEG named .nef is not this
// route's.
TEST(DecodeHeicOrPreview, RawPreviewsNeedThePublishedExifTool) {
  auto dir = *base::TempDir::create("morvane-raw");
  const Bytes preview = fixtures::jpeg_bytes(60, 40, 3, halves(60, 40, 3));
  const fs::path nef = dir.path() / "-shot.nef";  // a leading "-" must not reach ExifTool as an option
  fixtures::write_file(nef, raw_with_preview(preview, 6));
  const fs::path bare = dir.path() / "empty.nef";
  fixtures::write_file(bare, raw_with_preview({}, 1));
  const fs::path jpeg_named_raw = dir.path() / "photo.nef";
  fixtures::write_file(jpeg_named_raw, preview);

  // Before any scan published ExifTool: not applicable.
  ASSERT_EQ(published_exiftool_command(), nullptr);
  auto before = decode_heic_or_preview(nef, std::nullopt, "nef");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  auto exiftool = exiftool_command_for("/usr/bin/exiftool");
  ASSERT_TRUE(exiftool) << exiftool.error().to_string();
  publish_exiftool_command(*exiftool);
  // A second publish is ignored; the first command stays.
  publish_exiftool_command(ExifToolCommand{"/nowhere/perl", "/nowhere/exiftool"});
  ASSERT_NE(published_exiftool_command(), nullptr);
  EXPECT_EQ(published_exiftool_command()->script, exiftool->script);  // the first stays

  auto got = decode_heic_or_preview(nef, std::nullopt, "nef");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->width(), 40u);  // 60 x 40 turned by orientation 6
  EXPECT_EQ((*got)->height(), 60u);
  // After the turn the red left half is on top, so (20,10) is red.
  expect_near_rgb(px(**got, 20, 10), 255, 0, 0);

  auto none = decode_heic_or_preview(bare, std::nullopt, "nef");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "exiftool: no embedded preview in " + bare.string());

  auto jpeg = decode_heic_or_preview(jpeg_named_raw, std::nullopt, "nef");
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(*jpeg);

  // No preview folder is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    // No temp entry begins with "morvane-preview-<pid>-", so no preview folder from this process
    // was left behind.
    EXPECT_EQ(e.path().filename().string().rfind("morvane-preview-" + std::to_string(::getpid()) + "-", 0),
              std::string::npos)
        << e.path();
  }
}

}  // namespace
}  // namespace morvane::catalog
