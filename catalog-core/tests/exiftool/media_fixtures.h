// Small media files made on the spot with the real tools (ffmpeg, exiftool,
// heif-enc), for tests that read metadata.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvane/base/process/process.h"

namespace morvane::catalog::test {

// Runs a tool (no shell) and fails the test when it does not exit 0.
inline std::string run_fixture_tool(const std::string& program, const std::vector<std::string>& args) {
  // Every tool gets at most 120 s, and it is run without a shell.
  base::RunControl control;
  control.time_limit = std::chrono::seconds(120);
  auto run = base::run_process({program, args}, std::nullopt, control);
  EXPECT_TRUE(run.has_value()) << program << ": " << (run ? "" : run.error().message);
  // When the tool cannot be run at all, the failure is recorded and the caller gets empty output.
  if (!run) return {};
  // A nonzero exit records stderr, but stdout is still returned.
  EXPECT_EQ(run->exit_code, 0u) << program << " failed: " << run->err;
  return run->out;
}

inline void make_jpeg(const std::filesystem::path& path, const std::string& size = "64x48") {
  // Writes one frame of the lavfi test pattern at the given size. -y overwrites an existing file.
  run_fixture_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=" + size + ":d=1", "-frames:v", "1",
                              path.string()});
}

inline void write_tags(const std::filesystem::path& path, const std::vector<std::string>& assignments) {
  // -overwrite_original rewrites the file in place without keeping a backup copy, and -q silences
  // the summary line.
  std::vector<std::string> args = {"-q", "-overwrite_original"};
  args.insert(args.end(), assignments.begin(), assignments.end());
  args.push_back(path.string());
  run_fixture_tool("exiftool", args);
}

inline void make_png(const std::filesystem::path& path) {
  run_fixture_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=40x30:d=1", "-frames:v", "1",
                              path.string()});
}

inline void make_heic(const std::filesystem::path& path, const std::filesystem::path& scratch_png) {
  // A 64x64 PNG is first written to scratch_png, then heif-enc encodes it at quality 80.
  run_fixture_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-frames:v", "1",
                              scratch_png.string()});
  run_fixture_tool("heif-enc", {"-q", "80", "-o", path.string(), scratch_png.string()});
}

inline void make_video(const std::filesystem::path& path) {
  // Two seconds at 10 frames per second, with creation_time set in the container so readers find a
  // date.
  run_fixture_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", "-pix_fmt",
                              "yuv420p", "-metadata", "creation_time=2020-01-01T10:00:00Z", path.string()});
}

}  // namespace morvane::catalog::test
