/*
 * Checks render_video_frame, which writes one still of a video into an output image, and
 * poster_frame_path, which derives a .jpg name from an output path. Clips are made once in a clips
 * subfolder. Each test writes into its own folder from out_dir, so names_in can show that only the
 * expected output, or nothing on failure, was left behind. Cases cover image kinds, rotation,
 * unknown durations, percent signs in folder names, and failures from still pictures, undecodable
 * data and cancellation.
 */
#include "morvane/catalog/video/video_poster.h"

#include <gtest/gtest.h>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "support/video_test_clips.h"

namespace morvane::catalog {
namespace {

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class VideoPoster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = base::TempDir::create("video-poster");
    ASSERT_TRUE(dir.has_value());
    dir_ = new base::TempDir(std::move(*dir));
    std::filesystem::create_directories(dir_->path() / "clips");
    clips_ = testing::VideoClips::make(dir_->path() / "clips");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path out_dir(const std::string& name) {
    const auto d = dir_->path() / name;
    std::filesystem::create_directories(d);
    return d;
  }
  static base::TempDir* dir_;
  static testing::VideoClips clips_;
};
base::TempDir* VideoPoster::dir_ = nullptr;
testing::VideoClips VideoPoster::clips_;

TEST(PosterFramePath, ReplacesTheLastExtension) {
  // Only the last extension is replaced, by .poster<first>-<second>.jpg; a path with no extension
  // has it appended.
  EXPECT_EQ(poster_frame_path("/d/x.webp", 7, 3), "/d/x.poster7-3.jpg");
  EXPECT_EQ(poster_frame_path("/d/a.b.tmp", 7, 3), "/d/a.b.poster7-3.jpg");
  EXPECT_EQ(poster_frame_path("/d/noext", 12, 0), "/d/noext.poster12-0.jpg");
}

TEST_F(VideoPoster, StillPictureFailsAtOnce) {
  // With the second argument false, the call fails with the no-decoder message even for a playable
  // clip, and writes nothing.
  const auto dir = out_dir("still");
  const auto r = render_video_frame(clips_.clip, false, 4.0, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 80,
                                    dir / "t.webp");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no decoder available for " + clips_.clip.string() + " on this platform");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(VideoPoster, FoldersWithPercentSignsGetExactlyTheOutput) {
  // FFmpeg's image output treats %d-style patterns in a name as frame numbers; each of these
  // folders must still hold exactly thumb.webp.
  for (const char* name : {"x%d", "x%03d", "x%%y", "x%"}) {
    const auto dir = out_dir(std::string("percent/") + name);
    const auto output = dir / "thumb.webp";
    const auto r = render_video_frame(clips_.clip, true, 4.0, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 80,
                                      output);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"thumb.webp"}) << name;
    const auto pic = decode_image_path(output);
    ASSERT_TRUE(pic.has_value()) << name;
    // A thumbnail of the 4:3 clip decodes as 384x288.
    EXPECT_EQ(pic->image.width(), 384u);
    EXPECT_EQ(pic->image.height(), 288u);
  }
  // Nothing was written beside the folders either (FFmpeg's "x1", "x001"...).
  EXPECT_EQ(names_in(dir_->path() / "percent"), (std::vector<std::string>{"x%", "x%%y", "x%03d", "x%d"}));
}

TEST_F(VideoPoster, RendersUprightAndWithoutAKnownDuration) {
  struct Case {
    std::filesystem::path clip;
    std::optional<double> duration;
    CacheImageKind kind;
    ThumbnailFormat format;
    std::uint32_t width, height;
  };
  // The rotated thumbnail comes out upright as 288x384. piped_mkv, whose duration cannot be
  // probed, still renders. Pivot gives 512x384 and Preview gives 1600x1200.
  const Case cases[] = {
      {clips_.rotated, std::nullopt, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 288, 384},
      {clips_.piped_mkv, std::nullopt, CacheImageKind::Thumbnail, ThumbnailFormat::Jpeg, 384, 288},
      {clips_.clip, 4.0, CacheImageKind::Pivot, ThumbnailFormat::Jpeg, 512, 384},
      {clips_.short_clip, 0.04, CacheImageKind::Preview, ThumbnailFormat::WebP, 1600, 1200},
  };
  int i = 0;
  for (const Case& c : cases) {
    const auto dir = out_dir("render" + std::to_string(i++));
    const auto output = dir / "out.img";
    const auto r = render_video_frame(c.clip, true, c.duration, c.kind, c.format, 80, output);
    ASSERT_TRUE(r.has_value()) << c.clip << ": " << r.error().to_string();
    const auto pic = decode_image_path(output);
    ASSERT_TRUE(pic.has_value()) << c.clip;
    EXPECT_EQ(pic->image.width(), c.width) << c.clip;
    EXPECT_EQ(pic->image.height(), c.height) << c.clip;
    // Only the output remains; no intermediate file is left in the folder.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.img"});
  }
}

TEST_F(VideoPoster, NoFrameMeansNoDecoderAndLeavesNothing) {
  const auto dir = out_dir("random");
  // Random data with no duration gives the same no-decoder message as a still picture and leaves
  // the folder empty.
  const auto r = render_video_frame(clips_.random, true, std::nullopt, CacheImageKind::Thumbnail,
                                    ThumbnailFormat::WebP, 80, dir / "t.webp");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no decoder available for " + clips_.random.string() + " on this platform");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(VideoPoster, CancelledScanIsNotReportedAsAFileFailure) {
  const auto dir = out_dir("cancelled");
  ScanContext context{make_cancel_flag(), nullptr};
  context.cancel->store(true);
  // The scope installs the already-cancelled context, so the render reports a cancellation error
  // rather than the no-decoder message, and writes nothing.
  ScanContextScope scope(context);
  const auto r = render_video_frame(clips_.clip, true, 4.0, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 80,
                                    dir / "t.webp");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(names_in(dir).empty());
}

}  // namespace
}  // namespace morvane::catalog
