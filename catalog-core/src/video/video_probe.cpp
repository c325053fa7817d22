// Duration probing through FFmpeg's banner. FFmpeg prints the duration of
// every input as "Duration: HH:MM:SS.ss, start: ..."; containers that do not
// know it (Matroska written to a pipe, raw streams) print "Duration: N/A",
// which is reported as unreadable rather than guessed.
#include "morvane/catalog/video/video_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::catalog {
namespace {

// Reads a video's duration by running ffmpeg with only an input and no output. It captures
// standard error and parses the first "Duration:" field as hours, minutes and seconds. The file
// also provides helpers shared by the ffmpeg calls: evenly spread sample moments, the text form of
// a seek time, a file argument that cannot be taken for a protocol, and the missing-ffmpeg error,
// which becomes a cancellation when the scan has been cancelled.
std::optional<double> parse_number(std::string_view text) {
  // from_chars refuses a leading "+" and white space; FFmpeg prints neither.
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number. "01 " or "" gives nullopt rather than a partial value.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_ffmpeg_duration(std::string_view text) {
  constexpr std::string_view kKey = "Duration:";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = text.substr(at + kKey.size());
  // Cuts at a second "Duration:" so a later input's field cannot be read as part of this one.
  if (const auto next = field.find(kKey); next != std::string_view::npos) field = field.substr(0, next);
  const auto first = field.find_first_not_of(" \t\r\n\f\v");
  field = first == std::string_view::npos ? std::string_view{} : field.substr(first);
  // For "Duration: 00:01:02.50, start: 0.0" the field becomes "00:01:02.50". "N/A" has no colon
  // and fails below.
  if (const auto comma = field.find(','); comma != std::string_view::npos) field = field.substr(0, comma);

  const auto c1 = field.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = field.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  // If there is a fourth colon-separated part, it is ignored. Seconds are taken only up to that
  // colon.
  const auto c3 = field.find(':', c2 + 1);
  const auto hours = parse_number(field.substr(0, c1));
  const auto minutes = parse_number(field.substr(c1 + 1, c2 - c1 - 1));
  const auto seconds =
      parse_number(c3 == std::string_view::npos ? field.substr(c2 + 1) : field.substr(c2 + 1, c3 - c2 - 1));
  if (!hours || !minutes || !seconds) return std::nullopt;
  // Worked example: 00:01:02.50 gives 0*3600 + 1*60 + 2.5 = 62.5 seconds.
  const double total = *hours * 3600.0 + *minutes * 60.0 + *seconds;
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

CatalogResult<double> probe_video_duration(const std::filesystem::path& path) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::unexpected(ffmpeg_missing_error());
  return probe_video_duration_with(*ffmpeg, path);
}

CatalogResult<double> probe_video_duration_with(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& path) {
  // With no output file, ffmpeg exits with an error after printing the input's details. The exit
  // code is therefore not checked, only the text.
  ToolCommand command{ffmpeg, {"-hide_banner", "-nostdin", "-i", ffmpeg_file_argument(path)}};
  auto out = run_tool(std::move(command), std::nullopt, kFfmpegProbeDeadlineSecs);
  if (!out) return std::unexpected(out.error());
  // Lossy conversion keeps non-UTF-8 bytes, for example in file names, from blocking the parse.
  const std::string text = base::utf8_lossy(out->standard_error);
  if (auto duration = parse_ffmpeg_duration(text)) return *duration;
  return std::unexpected(CatalogError::other(fmt::format("cannot read the duration of {}", path.string())));
}

std::array<double, kVideoSampleCount> video_sample_moments(double duration) {
  // NaN and negative durations count as 0, so every moment is then 0.
  const double d = std::isnan(duration) ? 0.0 : std::max(duration, 0.0);
  const double last = std::max(d - 0.05, 0.0);
  std::array<double, kVideoSampleCount> out{};
  // Each sample sits in the middle of one of kVideoSampleCount equal slices, capped at 0.05 s
  // before the end. With 4 samples and d = 100 they would be 12.5, 37.5, 62.5 and 87.5.
  for (int k = 0; k < kVideoSampleCount; ++k) out[k] = std::min((k + 0.5) * d / kVideoSampleCount, last);
  return out;
}

CatalogError ffmpeg_missing_error() {
  if (auto c = check_cancelled(); !c) return c.error();
  return CatalogError::other("ffmpeg is not installed");
}

// Always three decimals, so 5 becomes "5.000".
std::string ffmpeg_moment_text(double seconds) { return fmt::format("{:.3f}", seconds); }

// A relative path whose first component holds ':' gets a "file:" prefix, so ffmpeg reads it as a
// file and not as a protocol name. For example, "a:b/c.mp4" becomes "file:a:b/c.mp4". Absolute
// paths start with '/' and are passed unchanged.
std::string ffmpeg_file_argument(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (path.is_absolute()) return text;
  const std::string first = path.begin() == path.end() ? std::string() : path.begin()->string();
  if (first.find(':') != std::string::npos) return "file:" + text;
  return text;
}

}  // namespace morvane::catalog
