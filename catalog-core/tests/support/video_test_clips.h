// Video fixtures made in the test with the real FFmpeg from its lavfi test
// source: a 4 s clip, the same with rotation side data, a 0.04 s clip, a
// Matroska stream written to a pipe (no duration) and random bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::catalog::testing {

inline std::string run_ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> all{"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = run_tool(ToolCommand{"ffmpeg", std::move(all)}, std::nullopt, 120);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0u) << out->standard_error;
  return out->standard_output;
}

struct VideoClips {
  std::filesystem::path clip;       // 4 s, 320 x 240
  std::filesystem::path rotated;    // the clip with a 90-degree display rotation
  std::filesystem::path short_clip; // one frame, 0.04 s
  std::filesystem::path piped_mkv;  // Matroska written to a pipe: "Duration: N/A"
  std::filesystem::path random;     // random bytes named .mp4

  static VideoClips make(const std::filesystem::path& dir) {
    VideoClips c{dir / "clip.mp4", dir / "rotated.mp4", dir / "short.mp4", dir / "piped.mkv", dir / "random.mp4"};
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=10", "-c:v", "mpeg4", "-q:v", "5",
                c.clip.string()});
    // FFmpeg 5.1 only keeps the rotation when remuxing, not when encoding.
    run_ffmpeg({"-i", c.clip.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", c.rotated.string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.04:size=320x240:rate=25", "-c:v", "mpeg4",
                c.short_clip.string()});
    const std::string mkv = run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", "-f", "matroska", "-"});
    std::ofstream(c.piped_mkv, std::ios::binary).write(mkv.data(), static_cast<std::streamsize>(mkv.size()));
    std::mt19937 gen(42);
    std::string noise(20000, '\0');
    for (char& ch : noise) ch = static_cast<char>(gen());
    std::ofstream(c.random, std::ios::binary).write(noise.data(), static_cast<std::streamsize>(noise.size()));
    return c;
  }
};

}  // namespace morvane::catalog::testing
