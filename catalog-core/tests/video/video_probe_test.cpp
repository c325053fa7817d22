/*
 * Tests the FFmpeg helpers that read durations and place sample moments. They parse the Duration
 * field from FFmpeg's text output, spread sixteen moments over a clip, format moments and paths as
 * FFmpeg arguments, and probe real clips, with one shared error message for any that cannot be
 * read.
 */
#include "morvane/catalog/video/video_probe.h"

#include <gtest/gtest.h>

#include "morvane/base/files/file_util.h"
#include "support/video_test_clips.h"

namespace morvane::catalog {
namespace {

TEST(ParseFfmpegDuration, ReadsTheFirstDurationField) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"Input #0, mov,mp4\n  Duration: 00:01:23.45, start: 0.000000, bitrate: 9 kb/s\n", 83.45},
      {"  Duration: 01:00:00.00, start: 0", 3600.0},
      {"Duration: 00:00:02.00, start: 0\nDuration: 00:00:09.00, start: 0", 2.0},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"  Duration: 00:05, start: 0", std::nullopt},  // only one ":"
      {"  Duration: 00:xx:01.00, start: 0", std::nullopt},
      {"no duration here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_ffmpeg_duration(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9) << c.text;
    }
  }
}

TEST(VideoSampleMoments, SpreadsSixteenMomentsOverTheDuration) {
  // Each moment sits in the middle of one sixteenth: (i + 0.5) * 10 / 16 gives 0.3125, 0.9375 and,
  // for i = 15, 9.6875.
  const auto ten = video_sample_moments(10.0);
  EXPECT_DOUBLE_EQ(ten.front(), 0.3125);
  EXPECT_DOUBLE_EQ(ten[1], 0.9375);
  EXPECT_DOUBLE_EQ(ten.back(), 9.6875);
  for (double d : {0.0, 0.04, -3.0}) {
    for (double t : video_sample_moments(d)) EXPECT_EQ(t, 0.0) << d;
  }
  // The last moments stay 0.05 s before the end.
  const auto short_clip = video_sample_moments(0.5);
  EXPECT_DOUBLE_EQ(short_clip.back(), 0.45);
}

TEST(FfmpegText, MomentsHaveThreeDecimalsAndPathsStayFiles) {
  // Moments are rounded to three decimals, so 12.3456 becomes 12.346.
  EXPECT_EQ(ffmpeg_moment_text(12.3456), "12.346");
  EXPECT_EQ(ffmpeg_moment_text(12.5), "12.500");
  EXPECT_EQ(ffmpeg_moment_text(0.0), "0.000");
  EXPECT_EQ(ffmpeg_file_argument("/media/a:b.mp4"), "/media/a:b.mp4");
  // A name FFmpeg could read as a protocol, such as concat:, gets the file: prefix; absolute paths
  // and names without a colon pass unchanged.
  EXPECT_EQ(ffmpeg_file_argument("concat:a.mp4"), "file:concat:a.mp4");
  EXPECT_EQ(ffmpeg_file_argument("clips/a.mp4"), "clips/a.mp4");
}

TEST(ProbeVideoDuration, ReadsTheDurationOrSaysItCannot) {
  auto dir = base::TempDir::create("video-probe");
  ASSERT_TRUE(dir.has_value());
  const auto clips = testing::VideoClips::make(dir->path());
  struct Case {
    std::filesystem::path path;
    double expected;  // < 0: unreadable
  };
  for (const Case& c : {Case{clips.clip, 4.0}, Case{clips.rotated, 4.0}, Case{clips.short_clip, 0.04},
                        Case{clips.piped_mkv, -1}, Case{clips.random, -1}, Case{dir->path() / "gone.mp4", -1}}) {
    const auto d = probe_video_duration(c.path);
    if (c.expected < 0) {
      ASSERT_FALSE(d.has_value()) << c.path;
      EXPECT_EQ(d.error().to_string(), "cannot read the duration of " + c.path.string());
    } else {
      ASSERT_TRUE(d.has_value()) << c.path << ": " << d.error().to_string();
      EXPECT_NEAR(*d, c.expected, 0.02) << c.path;
    }
  }
}

}  // namespace
}  // namespace morvane::catalog
