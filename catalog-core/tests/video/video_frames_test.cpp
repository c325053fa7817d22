/*
 * Exercises frame grabbing through FFmpeg. It covers single grabs fitted into a box and turned
 * upright, and batches that answer one slot per moment in input order. It also covers per-moment
 * errors, cancellation through the scan context and the order of retries. The suite shares one
 * temporary folder of clips, made once before its tests and deleted after them. The retry check
 * writes a shell wrapper and runs a disabled test in a fresh copy of this program, which then
 * reads the wrapper's call log.
 */
#include "morvane/catalog/video/video_frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/video/video_poster.h"
#include "morvane/catalog/video/video_probe.h"
#include "support/video_test_clips.h"

namespace morvane::catalog {
namespace {

class VideoFrames : public ::testing::Test {
 protected:
  // The folder is held through a static pointer so it outlives every test in the suite;
  // TearDownTestSuite deletes it, removing the clips.
  static void SetUpTestSuite() {
    auto dir = base::TempDir::create("video-frames");
    ASSERT_TRUE(dir.has_value());
    dir_ = new base::TempDir(std::move(*dir));
    clips_ = testing::VideoClips::make(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static base::TempDir* dir_;
  static testing::VideoClips clips_;
};
base::TempDir* VideoFrames::dir_ = nullptr;
testing::VideoClips VideoFrames::clips_;

TEST_F(VideoFrames, GrabFitsTheFrameInTheBoxUpright) {
  // A box of 512 fits the 4:3 clip as 512x384. The rotated clip comes back as 384x512, so its
  // rotation is applied.
  const auto plain = grab_video_frame(clips_.clip, 1.0, ffmpeg_scale_filter(512));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->width(), 512u);
  EXPECT_EQ(plain->height(), 384u);
  const auto turned = grab_video_frame(clips_.rotated, 1.0, ffmpeg_scale_filter(512));
  ASSERT_TRUE(turned.has_value()) << turned.error().to_string();
  EXPECT_EQ(turned->width(), 384u);
  EXPECT_EQ(turned->height(), 512u);
}

TEST_F(VideoFrames, GrabOfNoVideoSaysWhere) {
  const auto r = grab_video_frame(clips_.random, 12.3456, ffmpeg_scale_filter(512));
  ASSERT_FALSE(r.has_value());
  // The message gives the moment with two decimals (12.3456 as 12.35), while ffmpeg_moment_text
  // passes three to FFmpeg.
  EXPECT_EQ(r.error().to_string(), "ffmpeg produced no frame at 12.35s of " + clips_.random.string());
}

TEST_F(VideoFrames, ExtractAnswersInMomentOrder) {
  // Repeated and unsorted moments each keep their own slot, in the order asked.
  const std::vector<double> repeated{2.0, 1.0, 2.0};
  auto frames = extract_video_frames(clips_.clip, repeated, 8);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& f : *frames) EXPECT_TRUE(f.has_value());

  // A 0.04 s clip: all sixteen moments are 0 and each gets its own frame.
  const auto moments = video_sample_moments(0.04);
  frames = extract_video_frames(clips_.short_clip, moments, 4);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 16u);
  for (const auto& f : *frames) EXPECT_TRUE(f.has_value()) << f.error().to_string();

  // The outer result succeeds even when every grab fails, and each slot carries its own error. The
  // last argument varies (8, 4, 0) without changing the number of slots.
  frames = extract_video_frames(clips_.random, std::vector<double>{0.5, 3.0}, 0);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_FALSE((*frames)[0].has_value());
  EXPECT_EQ((*frames)[1].error().to_string(), "ffmpeg produced no frame at 3.00s of " + clips_.random.string());

  EXPECT_TRUE(extract_video_frames(clips_.clip, {}, 4)->empty());
}

TEST_F(VideoFrames, CancelledScanReachesTheWorkers) {
  // The flag is set before the scope installs the context, so every slot fails as cancelled
  // instead of holding a frame, while the outer result still succeeds.
  ScanContext context{make_cancel_flag(), nullptr};
  context.cancel->store(true);
  ScanContextScope scope(context);
  const auto frames = extract_video_frames(clips_.clip, std::vector<double>{0.5, 1.5, 2.5}, 3);
  ASSERT_TRUE(frames.has_value());
  for (const auto& f : *frames) {
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().is_cancelled());
  }
}

// The retry order needs an FFmpeg that fails on purpose. The location of
// FFmpeg is fixed once per process, so the check runs in a fresh copy of this
// test program whose MORVANE_FFMPEG names a wrapper: it logs every call, fails
// clips named *fail-colour* unless the colour override is in the filter, and
// fails clips named *fail-late* at every moment but 0.
constexpr const char* kWrapper = R"(#!/bin/sh
echo "$*" >> "$MORVANE_TEST_FFMPEG_LOG"
case "$*" in
  *fail-colour*) case "$*" in *setparams=*) ;; *) echo "unsupported colour primaries" >&2; exit 1 ;; esac ;;
  *fail-late*) case "$*" in *"-ss 0 "*|*"-ss 0.000 "*) ;; *"-ss "*) exit 1 ;; esac ;;
esac
exec ffmpeg "$@"
)";

// Reduces each logged call for the named clip to its -ss moment plus whether the -vf filter holds
// the colour override, for example "2.000 scale", so the retry order compares as a list.
std::vector<std::string> grab_calls(const std::filesystem::path& log, const std::string& clip_name) {
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(clip_name) == std::string::npos) continue;
    const auto ss = line.find("-ss ");
    const auto vf = line.find("-vf ");
    out.push_back(line.substr(ss + 4, line.find(' ', ss + 4) - ss - 4) + " " +
                  (line.find("setparams=", vf) != std::string::npos ? "colour" : "scale"));
  }
  return out;
}

// Disabled, so it runs only in the child started by RetriesThroughAWrappedFfmpeg, which enables
// disabled tests and sets the folder and log variables read here.
TEST(VideoFramesWrappedChild, DISABLED_RetriesFollowTheirOrder) {
  const std::filesystem::path dir = std::getenv("MORVANE_TEST_FRAMES_DIR");
  const std::filesystem::path log = std::getenv("MORVANE_TEST_FFMPEG_LOG");
  const auto colour = dir / "fail-colour.mp4";
  const auto late = dir / "fail-late.mp4";

  const std::vector<double> at_two{2.0};
  auto frames = extract_video_frames(colour, at_two, 1);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE((*frames)[0].has_value());
  // The plain grab fails on the colour error and the retry with the override succeeds, giving two
  // calls in that order.
  EXPECT_EQ(grab_calls(log, "fail-colour"), (std::vector<std::string>{"2.000 scale", "2.000 colour"}));

  const std::vector<double> early{0.4};
  // At 0.4 both grabs fail; a grab at 0.000 then succeeds, and its frame is returned for 0.4.
  frames = extract_video_frames(late, early, 1);
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE((*frames)[0].has_value());  // kept under 0.4 although taken at 0
  const std::vector<double> later{3.0};
  // At 3.0 the same two failures are not followed by a grab at 0, so the slot holds the error.
  frames = extract_video_frames(late, later, 1);
  ASSERT_TRUE(frames.has_value());
  ASSERT_FALSE((*frames)[0].has_value());
  EXPECT_EQ((*frames)[0].error().to_string(), "ffmpeg produced no frame at 3.00s of " + late.string());
  // A poster asks for 5 % of the duration first, then for "0".
  const auto poster = render_video_frame(late, true, 100.0, CacheImageKind::Thumbnail, ThumbnailFormat::WebP, 80,
                                         dir / "late.webp");
  EXPECT_TRUE(poster.has_value()) << poster.error().to_string();
  // The last two calls come from the poster. 5 % of 100 gives 5.000, which fails; the "0" fallback
  // succeeds, with no colour retry between them.
  EXPECT_EQ(grab_calls(log, "fail-late"), (std::vector<std::string>{"0.400 scale", "0.400 colour", "0.000 scale",
                                                                    "3.000 scale", "3.000 colour", "5.000 scale",
                                                                    "0 scale"}));
}

TEST_F(VideoFrames, RetriesThroughAWrappedFfmpeg) {
  const auto dir = dir_->path() / "wrapped";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(clips_.clip, dir / "fail-colour.mp4");
  std::filesystem::copy_file(clips_.clip, dir / "fail-late.mp4");
  const auto wrapper = dir / "ffmpeg-wrapper";
  std::ofstream(wrapper) << kWrapper;
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Runs this program again through env with the wrapper as MORVANE_FFMPEG, with a limit of 240
  // for the child to finish.
  auto out = run_tool(ToolCommand{"env",
                                  {"MORVANE_FFMPEG=" + wrapper.string(), "MORVANE_TEST_FRAMES_DIR=" + dir.string(),
                                   "MORVANE_TEST_FFMPEG_LOG=" + (dir / "calls.log").string(), self.string(),
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=VideoFramesWrappedChild.DISABLED_RetriesFollowTheirOrder"}},
                      std::nullopt, 240);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 0u) << out->standard_output << out->standard_error;
  // Checking for one passed test, not only the exit code, catches a filter that matched nothing,
  // since Google Test exits 0 when it runs zero tests.
  EXPECT_NE(out->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << out->standard_output;
}

}  // namespace
}  // namespace morvane::catalog
