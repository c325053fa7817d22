// Small media fixtures made by the real tools (FFmpeg, ExifTool, heif-enc)
// and read back by them (dwebp), for the library tests of metadata reads
// and previews.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::desktop::testing {

namespace fs = std::filesystem;

// Runs a tool by path; the test fails when it cannot run or exits non-zero.
inline catalog::ToolOutput run_fixture_tool(const fs::path& program, std::vector<std::string> args,
                                            std::optional<std::string> input = std::nullopt) {
  auto out = catalog::run_tool({program, std::move(args)}, std::move(input), 120);
  EXPECT_TRUE(out) << program << ": " << (out ? "" : out.error().to_string());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0u) << program << ": " << out->standard_error;
  return *out;
}

// A test-card picture of w x h pixels; the format follows the extension
// (jpg, png, tif).
inline void make_picture(const fs::path& path, int w, int h) {
  run_fixture_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v",
                                       "1", path.string()});
}

// A test-card video of `seconds` at 10 frames per second, with a creation time.
inline void make_video(const fs::path& path, double seconds, int w = 96, int h = 64) {
  run_fixture_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=duration=" + std::to_string(seconds) + ":size=" + std::to_string(w) +
                                           "x" + std::to_string(h) + ":rate=10",
                                       "-pix_fmt", "yuv420p", "-metadata", "creation_time=2023-05-01T12:34:56Z",
                                       path.string()});
}

// Writes tags with ExifTool in place ("-Tag=value" arguments).
inline void write_tags(const fs::path& path, std::vector<std::string> assignments) {
  assignments.insert(assignments.begin(), {"-q", "-overwrite_original"});
  assignments.push_back(path.string());
  run_fixture_tool("/usr/bin/exiftool", std::move(assignments));
}

inline catalog::ExifToolCommand system_exiftool() {
  auto command = catalog::exiftool_command_for("/usr/bin/exiftool");
  EXPECT_TRUE(command) << "ExifTool is installed by ./dev setup";
  return command.value_or(catalog::ExifToolCommand{});
}

// The size of a WebP file as dwebp decodes it; {0, 0} when it cannot.
inline std::pair<int, int> webp_size(const fs::path& path, const fs::path& scratch) {
  auto out = catalog::run_tool({"/usr/bin/dwebp", {path.string(), "-ppm", "-o", scratch.string()}}, std::nullopt, 60);
  if (!out || out->exit_code != 0) return {0, 0};
  std::smatch m;
  const std::string text = out->standard_error + out->standard_output;
  if (!std::regex_search(text, m, std::regex(R"(Dimensions: (\d+) x (\d+))"))) return {0, 0};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Sets the modification time to `ms` milliseconds since 1970.
inline void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

inline std::int64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Every file below `root` whose name contains `part`.
inline std::vector<fs::path> files_named_like(const fs::path& root, const std::string& part) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

}  // namespace morvane::desktop::testing
