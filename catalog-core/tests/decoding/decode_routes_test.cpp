/*
 * Checks decode_image and render_thumbnail. decode_image turns a picture or a video frame into the
 * pivot, an RGB8 picture fitted within 512 pixels on its longer side. render_thumbnail writes an
 * upright, sized thumbnail file. Test pictures come from ffmpeg's test pattern, hand-built EXIF
 * blocks and fixture writers. Where the pivot must match exactly, the expected bytes are rebuilt
 * from the full decode: turned upright by apply_orientation, sized by fit_within, resized with the
 * triangle filter and flattened to RGB8. Other checks cover choosing a decoder by content, exact
 * extension matching, HEIF, videos and the text of the no-decoder error.
 */
#include "morvane/catalog/decoding/decode_routes.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include "support/fingerprint_test_images.h"
#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/orientation.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "support/video_test_clips.h"

namespace morvane::catalog {
namespace {

using testing::RgbPicture;

// Reads the whole file. A missing file gives an empty vector because stream errors are not
// checked.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary closed at the end of the statement, so the file is complete before the
// caller goes on.
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// A JPEG with an EXIF block that states `orientation`, inserted after SOI.
std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, int orientation) {
  // Big-endian TIFF ("MM") with magic 42 and the first IFD at offset 8, then one 12-byte entry.
  // Its 4-byte value field holds the SHORT in its first two bytes, so the orientation is the
  // second byte; the block is 26 bytes in all.
  const std::vector<std::uint8_t> tiff{'M', 'M', 0, 42, 0, 0, 0, 8,  // header, IFD at 8
                                       0, 1,                          // one entry
                                       0x01, 0x12, 0, 3, 0, 0, 0, 1,  // orientation, SHORT, count 1
                                       0, static_cast<std::uint8_t>(orientation), 0, 0,
                                       0, 0, 0, 0};  // no next IFD
  // Needs jpeg to hold at least its two-byte SOI marker.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  // An APP1 length counts its own two bytes, the six bytes of "Exif" with two zero bytes, and the
  // TIFF block: 2 + 6 + 26 = 34.
  const std::size_t len = 2 + 6 + tiff.size();
  // The APP1 marker, then the length with its high byte first, then the Exif identifier and its
  // two zero bytes.
  for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0xE1}, static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len & 0xFF), std::uint8_t{'E'}, std::uint8_t{'x'}, std::uint8_t{'i'},
                         std::uint8_t{'f'}, std::uint8_t{0}, std::uint8_t{0}})
    out.push_back(b);
  for (std::uint8_t b : tiff) out.push_back(b);
  // The original markers and image data follow unchanged.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// 60 x 40, blue, with a red block in the top-left corner as stored.
RgbPicture marked_picture() {
  // The 12x12 red block in the stored top-left corner shows where each orientation moves that
  // corner.
  RgbPicture pic = testing::uniform_picture(60, 40, 20, 40, 220);
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 12; ++x) {
      auto* p = pic.at(x, y);
      p[0] = 230;
      p[1] = 20;
      p[2] = 20;
    }
  return pic;
}

class DecodeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("decode-routes");
    ASSERT_TRUE(dir.has_value());
    // Held in an optional so the folder is made here, where a failed creation can ASSERT.
    dir_.emplace(std::move(*dir));
  }
  std::filesystem::path still(const std::string& name, int w, int h) {
    const auto p = dir_->path() / name;
    // Renders one frame of ffmpeg's lavfi test pattern at w x h. The format follows the name's
    // extension, and -update 1 writes that single file instead of a numbered sequence.
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h),
                         "-frames:v", "1", "-f", "image2", "-update", "1", p.string()});
    return p;
  }
  std::optional<base::TempDir> dir_;
};

TEST_F(DecodeRoutes, PivotFitsWithinFiveHundredTwelve) {
  struct Case {
    const char* name;
    int w, h;
    std::uint32_t pw, ph;
  };
  // Expected sizes keep the aspect ratio and round to nearest. 2000x1500 becomes 512x384, and
  // 513x100 scales to 512x99.8, so 100. 300x900 scales to 170.7x512, so 171, and 512x300 already
  // fits.
  for (const Case c : {Case{"big.jpg", 2000, 1500, 512, 384}, Case{"wide.png", 512, 300, 512, 300},
                       Case{"odd.bmp", 513, 100, 512, 100}, Case{"tall.tif", 300, 900, 171, 512}}) {
    const auto path = still(c.name, c.w, c.h);
    // The extension without its dot, such as "jpg".
    const std::string ext = std::filesystem::path(c.name).extension().string().substr(1);
    const auto pivot = decode_image(path, std::nullopt, ext, false);
    ASSERT_TRUE(pivot.has_value()) << c.name << ": " << pivot.error().to_string();
    EXPECT_EQ(pivot->width(), c.pw) << c.name;
    EXPECT_EQ(pivot->height(), c.ph) << c.name;
    EXPECT_EQ(pivot->format(), PixelFormat::Rgb8);
    // The same bytes handed over in memory give the same pivot.
    const auto bytes = read_bytes(path);
    // This path does not exist, so success means the bytes in memory were decoded.
    const auto from_memory =
        decode_image(dir_->path() / "absent", std::span<const std::uint8_t>(bytes), ext, false);
    ASSERT_TRUE(from_memory.has_value()) << c.name;
    EXPECT_TRUE(std::equal(pivot->bytes().begin(), pivot->bytes().end(), from_memory->bytes().begin()));
  }
}

TEST_F(DecodeRoutes, ContentDecidesTheDecoderAndTheExtensionIsExact) {
  const auto tif = still("scan.tif", 64, 48);
  const auto upper = dir_->path() / "scan.TIF";
  std::filesystem::copy_file(tif, upper);
  const auto jpeg_as_heic = dir_->path() / "photo.heic";
  std::filesystem::copy_file(still("photo.jpg", 64, 48), jpeg_as_heic);
  const auto png_as_jpg = dir_->path() / "shot.jpg";
  std::filesystem::copy_file(still("shot.png", 64, 48), png_as_jpg);
  const auto noise_as_jpg = dir_->path() / "noise.jpg";
  write_bytes(noise_as_jpg, std::vector<std::uint8_t>(500, 0x5A));

  struct Case {
    std::filesystem::path path;
    const char* ext;
    bool decodes;
  };
  // The same bytes named "TIF" fail, so extensions are matched case-sensitively. A JPEG named
  // .heic and a PNG named .jpg decode because content picks the decoder, and 500 bytes of 0x5A
  // match no format.
  for (const Case& c : {Case{tif, "tif", true}, Case{upper, "TIF", false}, Case{jpeg_as_heic, "heic", true},
                        Case{png_as_jpg, "jpg", true}, Case{noise_as_jpg, "jpg", false}}) {
    const auto pivot = decode_image(c.path, std::nullopt, c.ext, false);
    EXPECT_EQ(pivot.has_value(), c.decodes) << c.path;
    if (!c.decodes) {
      EXPECT_EQ(pivot.error().to_string(), "no decoder available for " + c.path.string() + " on this platform");
    } else {
      EXPECT_EQ(pivot->width(), 64u) << c.path;
    }
  }
  // With unrecognised content the built-in decoders take only the exact lower-case "jpg". They
  // take neither TIFF-like content named "nef" nor HEIF content.
  EXPECT_TRUE(builtin_decoders_take(SniffedFormat::Unrecognised, "jpg"));
  EXPECT_FALSE(builtin_decoders_take(SniffedFormat::Unrecognised, "JPG"));
  EXPECT_FALSE(builtin_decoders_take(SniffedFormat::TiffLike, "nef"));
  EXPECT_FALSE(builtin_decoders_take(SniffedFormat::Heif, "jpg"));
}

TEST_F(DecodeRoutes, HeifGoesThroughLibheif) {
  const auto png = still("source.png", 640, 480);
  const auto heic = dir_->path() / "photo.heic";
  // Needs heif-enc to be installed. It encodes the 640x480 PNG at quality 80, within the 120 limit
  // passed to run_tool.
  auto enc = run_tool(ToolCommand{"heif-enc", {"-q", "80", "-o", heic.string(), png.string()}}, std::nullopt, 120);
  ASSERT_TRUE(enc.has_value() && enc->exit_code == 0) << (enc ? enc->standard_error : enc.error().to_string());
  const auto pivot = decode_image(heic, std::nullopt, "heic", false);
  ASSERT_TRUE(pivot.has_value()) << pivot.error().to_string();
  // 640x480 fitted within 512 gives 512x384.
  EXPECT_EQ(pivot->width(), 512u);
  EXPECT_EQ(pivot->height(), 384u);
  const auto output = dir_->path() / "heic.webp";
  ASSERT_TRUE(render_thumbnail(heic, "heic", false, std::nullopt, ThumbnailFormat::WebP, 80, output));
  // Thumbnails are fitted within 384, so this picture's thumbnail is 384x288.
  EXPECT_EQ(decode_image_path(output)->image.width(), 384u);
}

TEST_F(DecodeRoutes, ExifOrientationTurnsThePivotUpright) {
  const auto jpeg = testing::encode_jpeg(marked_picture(), 95);
  // Where the red corner lands, and the size, for each orientation.
  struct Case {
    int orientation;
    std::uint32_t w, h;
    bool right, bottom;
  };
  // Orientations 2 to 4 mirror or turn the picture in place, moving the red corner to the right,
  // the bottom-right or the bottom. Orientations 5 to 8 also swap the sides, so 60x40 becomes
  // 40x60.
  const Case cases[] = {{1, 60, 40, false, false}, {2, 60, 40, true, false}, {3, 60, 40, true, true},
                        {4, 60, 40, false, true},  {5, 40, 60, false, false}, {6, 40, 60, true, false},
                        {7, 40, 60, true, true},   {8, 40, 60, false, true}};
  for (const Case& c : cases) {
    const auto path = dir_->path() / ("o" + std::to_string(c.orientation) + ".jpg");
    write_bytes(path, with_exif_orientation(jpeg, c.orientation));
    const auto pivot = decode_image(path, std::nullopt, "jpg", false);
    ASSERT_TRUE(pivot.has_value()) << c.orientation;
    ASSERT_EQ(pivot->width(), c.w) << c.orientation;
    ASSERT_EQ(pivot->height(), c.h) << c.orientation;
    // Samples two pixels in from the expected corner's edges, well inside the 12-pixel block even
    // after JPEG smoothing.
    const std::uint32_t x = c.right ? c.w - 3 : 2;
    const std::uint32_t y = c.bottom ? c.h - 3 : 2;
    const std::uint8_t* px = pivot->row(y) + 3 * x;
    // Strong red and weak blue tell the block apart from the blue background.
    EXPECT_GT(px[0], 150) << c.orientation;
    EXPECT_LT(px[2], 100) << c.orientation;
  }
}

// Turned pictures of the other decoders larger than the pivot: the pivot is
// sample for sample the picture turned upright, then shrunk and laid flat,
// whether the file is named by its path or handed over open.
TEST_F(DecodeRoutes, ATurnedPictureGivesThePivotOfItsUprightPicture) {
  // A 900x640 pattern whose samples change from pixel to pixel, so any difference in resampling
  // shows in the bytes.
  const auto rgb = fixtures::make_pixels(900, 640, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>((x * 3 + y * 5 + c * 60 + (x * y) % 29) & 0xFF);
  });
  // 16-bit samples for a 700x560 TIFF; i * 97 wraps at 65536 when cast.
  std::vector<std::uint16_t> deep(std::size_t{700} * 560 * 3);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint16_t>(i * 97);
  struct Case {
    std::string name;
    int orientation;
  };
  std::vector<Case> cases;
  // Orientations 2, 3, 6 and 7 go into 8-bit PNGs with EXIF; orientation 5 follows as a 16-bit
  // TIFF.
  for (int o : {2, 3, 6, 7}) {
    const std::string name = "turned" + std::to_string(o) + ".png";
    fixtures::write_file(dir_->path() / name,
                         fixtures::png_bytes(900, 640, PNG_COLOR_TYPE_RGB, 8, rgb,
                                             fixtures::exif_block(static_cast<std::uint16_t>(o), false)));
    cases.push_back({name, o});
  }
  fixtures::tiff16_file(dir_->path() / "deep5.tif", 700, 560, deep, 5);
  cases.push_back({"deep5.tif", 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_->path() / c.name;
    const std::string ext = path.extension().string().substr(1);
    // The full stored picture with its orientation tag, not yet turned.
    auto stored = decode_image_path(path);
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_EQ(stored->orientation, c.orientation);
    const DecodedImage upright = apply_orientation(std::move(stored->image), c.orientation);
    const ImageSize size = fit_within(upright.width(), upright.height(), kPivotSide);
    // The reference is turned upright first, then fitted to kPivotSide and resized with the
    // triangle filter. Only then is it flattened to 8-bit RGB.
    const DecodedImage want = flatten_to_rgb8(resize_image(upright, size.width, size.height, ResampleFilter::Triangle));

    const auto by_path = decode_image(path, std::nullopt, ext, false);
    // UniqueFd closes the descriptor when this pass of the loop ends.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // An open descriptor with its size. The absent path shows that the descriptor is what gets
    // read.
    const auto open = decode_image(dir_->path() / "absent", ImageInput::file(fd.get(), std::filesystem::file_size(path)),
                                   ext, false);
    for (const auto* got : {&by_path, &open}) {
      ASSERT_TRUE(got->has_value()) << got->error().to_string();
      ASSERT_EQ((*got)->width(), want.width());
      ASSERT_EQ((*got)->height(), want.height());
      EXPECT_TRUE(std::ranges::equal((*got)->bytes(), want.bytes()));
    }
  }
}

// A camera-like JPEG, upright or turned, gives one pivot whatever vector
// width the resampler runs in, and it is the pivot of the full decode turned
// and resized in memory.
TEST_F(DecodeRoutes, JpegPivotIsTheSameAtEveryVectorWidth) {
  // Re-allows wide vector resampling when the test ends, even when an ASSERT returns early, so
  // later tests run with it allowed.
  struct Restore {
    ~Restore() { allow_wide_vector_resampling(true); }
  } restore;
  // A 1601x1203 pattern with several mixed terms, so neighbouring samples differ.
  const auto rgb = fixtures::make_pixels(1601, 1203, 3, [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 85 + (x * y) % 37 + (x ^ y) % 23) & 0xFF);
  });
  for (int orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE(::testing::Message() << "orientation " << orientation);
    const auto path = dir_->path() / ("camera" + std::to_string(orientation) + ".jpg");
    fixtures::write_file(path, fixtures::jpeg_bytes(1601, 1203, 3, rgb, 90, orientation));
    auto stored = decode_image_path(path);
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_EQ(stored->orientation, orientation);
    // The reference is computed with wide vectors switched off.
    allow_wide_vector_resampling(false);
    const DecodedImage upright = apply_orientation(std::move(stored->image), orientation);
    const ImageSize size = fit_within(upright.width(), upright.height(), kPivotSide);
    const DecodedImage want = flatten_to_rgb8(resize_image(upright, size.width, size.height, ResampleFilter::Triangle));
    for (bool wide : {false, true}) {
      // A false answer means that vector width cannot be selected here, and that pass is skipped.
      if (!allow_wide_vector_resampling(wide)) continue;
      SCOPED_TRACE(wide ? "wide vectors" : "narrow vectors");
      const auto pivot = decode_image(path, std::nullopt, "jpg", false);
      ASSERT_TRUE(pivot.has_value()) << pivot.error().to_string();
      ASSERT_EQ(pivot->width(), want.width());
      ASSERT_EQ(pivot->height(), want.height());
      EXPECT_TRUE(std::ranges::equal(pivot->bytes(), want.bytes()));
    }
  }
}

TEST_F(DecodeRoutes, ThumbnailsAreUprightAndSized) {
  // A 2000x1500 grey picture; tagged with orientation 6, it stands 1500x2000 once upright.
  const auto jpeg = testing::encode_jpeg(testing::uniform_picture(2000, 1500, 90, 90, 90), 80);
  const auto turned = dir_->path() / "turned.jpg";
  write_bytes(turned, with_exif_orientation(jpeg, 6));
  struct Case {
    std::filesystem::path path;
    const char* ext;
    ThumbnailFormat format;
    std::uint32_t w, h;
  };
  // Thumbnails fit within 384 and are not enlarged. 1500x2000 gives 288x384, 385x200 scales to
  // 384x199.48 and rounds to 199, and 100x50 stays as it is.
  for (const Case& c : {Case{turned, "jpg", ThumbnailFormat::WebP, 288, 384},
                        Case{still("strip.png", 385, 200), "png", ThumbnailFormat::Jpeg, 384, 199},
                        Case{still("small.gif", 100, 50), "gif", ThumbnailFormat::WebP, 100, 50}}) {
    const auto output = dir_->path() / (c.path.filename().string() + ".thumb");
    const auto r = render_thumbnail(c.path, c.ext, false, std::nullopt, c.format, 80, output);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
    const auto pic = decode_image_path(output);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->image.width(), c.w) << c.path;
    EXPECT_EQ(pic->image.height(), c.h) << c.path;
  }
  // 300 bytes of value 1 named .raw match no decoder.
  const auto noise = dir_->path() / "noise.raw";
  write_bytes(noise, std::vector<std::uint8_t>(300, 1));
  const auto r = render_thumbnail(noise, "raw", false, std::nullopt, ThumbnailFormat::WebP, 80, dir_->path() / "n.webp");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no decoder available for " + noise.string() + " on this platform");
}

TEST_F(DecodeRoutes, VideosGoStraightToAFrame) {
  const auto clips = testing::VideoClips::make(dir_->path());
  // true marks the file as a video; the frame of the rotated clip comes out taller than wide.
  const auto pivot = decode_image(clips.rotated, std::nullopt, "mp4", true);
  ASSERT_TRUE(pivot.has_value()) << pivot.error().to_string();
  EXPECT_EQ(pivot->width(), 384u);
  EXPECT_EQ(pivot->height(), 512u);
  // A still picture handed over as a video is still rendered through FFmpeg.
  const auto as_video = decode_image(still("frame.png", 200, 100), std::nullopt, "png", true);
  ASSERT_TRUE(as_video.has_value()) << as_video.error().to_string();
  // The video route brings this 200x100 frame up to 512 wide.
  EXPECT_EQ(as_video->width(), 512u);
  // A file that is no picture and no video.
  const auto none = decode_image(clips.random, std::nullopt, "mp4", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "no decoder available for " + clips.random.string() + " on this platform");

  const auto thumb = dir_->path() / "clip.webp";
  ASSERT_TRUE(render_thumbnail(clips.clip, "mp4", true, 4.0, ThumbnailFormat::WebP, 80, thumb));
  // Like the stills, the clip's thumbnail is fitted to 384 wide.
  EXPECT_EQ(decode_image_path(thumb)->image.width(), 384u);
}

}  // namespace
}  // namespace morvane::catalog
