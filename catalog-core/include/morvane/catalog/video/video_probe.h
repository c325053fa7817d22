// A video's duration as FFmpeg reports it, and the moments a scan samples
// frames at. FFmpeg is found by find_ffmpeg and run through run_tool.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

inline constexpr std::uint64_t kFfmpegProbeDeadlineSecs = 60;
inline constexpr int kVideoSampleCount = 16;

// The duration in seconds from FFmpeg's banner text: the first "Duration:"
// field read as hours:minutes:seconds. Nothing when it is missing ("N/A"
// included), has fewer than two ":", holds a part that is not a number, or
// does not sum to a finite number.
std::optional<double> parse_ffmpeg_duration(std::string_view stderr_text);

// Runs "ffmpeg -hide_banner -nostdin -i <path>" (60 s) and reads the duration
// from its standard error; the exit code is not examined (FFmpeg complains
// that no output was given). Errors: Other "ffmpeg is not installed",
// Other "cannot read the duration of {path}", or run_tool's error.
CatalogResult<double> probe_video_duration(const std::filesystem::path& path);
// The same with the FFmpeg program given.
CatalogResult<double> probe_video_duration_with(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& path);

// The 16 moments a scan grabs: t(k) = min((k + 0.5) D / 16, max(D - 0.05, 0))
// with D the duration clamped to at least 0 (NaN counts as 0).
std::array<double, kVideoSampleCount> video_sample_moments(double duration);

// A moment as FFmpeg gets it: fixed-point with three decimals.
std::string ffmpeg_moment_text(double seconds);

// Other "ffmpeg is not installed", or "operation cancelled" when the
// caller's scan was cancelled (a search cut short says nothing of FFmpeg).
CatalogError ffmpeg_missing_error();

// The path as FFmpeg must read it: a relative path whose first component
// holds ":" would otherwise be taken for a protocol ("concat:", "http:").
std::string ffmpeg_file_argument(const std::filesystem::path& path);

}  // namespace morvane::catalog
