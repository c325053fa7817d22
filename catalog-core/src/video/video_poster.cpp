// Poster frames. FFmpeg's image muxer expands "%d"-style patterns in its
// output name, so a data folder whose path holds "%" would misdirect the
// frame file; "-update 1" makes it write the one name it was given, as is.
#include "morvane/catalog/video/video_poster.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/thumbnails/image_encode.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/video/temp_names.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/tools/tool_runner.h"
#include "morvane/catalog/video/video_frames.h"
#include "morvane/catalog/video/video_probe.h"

namespace morvane::catalog {
namespace {

// Makes a poster image for a video file. render_video_poster picks an ffmpeg program (the caller's
// lookup if it is set, otherwise find_ffmpeg) and names a temporary JPEG next to the output.
// render_frame has ffmpeg write one scaled frame there and decodes it, trying a moment a little
// into the video first and then time zero. The temporary file is then deleted and the decoded
// image is encoded to the output. render_video_frame runs the same path, but any failure that is
// not a cancellation comes back as "no decoder".
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// symlink_status does not follow a final symlink, so a link at the frame path never counts. Only a
// non-empty regular file counts as a written frame.
bool frame_written(const std::filesystem::path& p) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

// Writes the frame into `frame` and decodes it.
CatalogResult<DecodedImage> render_frame(const std::filesystem::path& ffmpeg, const std::filesystem::path& path,
                                         std::optional<double> duration, std::uint32_t side,
                                         const std::filesystem::path& frame) {
  // d stays 0 when no usable duration is given and probing fails. In that case both attempts below
  // ask for time zero.
  double d = 0.0;
  if (duration && std::isfinite(*duration) && *duration > 0.0) {
    d = *duration;
  } else if (auto probed = probe_video_duration_with(ffmpeg, path)) {
    d = *probed;
  }
  // The first moment is 5% of the way in, but never later than 0.05 s before the end. For d = 100
  // it is min(5, 99.95) = 5. For d = 0.04 it is min(0.002, 0) = 0.
  const double first = std::min(0.05 * d, std::max(d - 0.05, 0.0));
  const std::string filter = ffmpeg_scale_filter(side);
  // When seeking to the first moment gives no frame, the second pass tries the very start ("0").
  for (const std::string& moment : {ffmpeg_moment_text(first), std::string("0")}) {
    remove_quietly(frame);  // a leftover must not pass for this run's frame
    ToolCommand command{ffmpeg,
                        {"-v", "error", "-nostdin", "-y", "-ss", moment, "-i", ffmpeg_file_argument(path),
                         "-frames:v", "1", "-an", "-vf", filter, "-q:v", "3", "-f", "image2", "-update", "1",
                         ffmpeg_file_argument(frame)}};
    // No standard input is passed, and the run is bounded by the render deadline.
    auto out = run_tool(std::move(command), std::nullopt, kFfmpegRenderDeadlineSecs);
    // Success needs all three conditions: the tool ran, it exited with 0, and a non-empty frame
    // file exists. A zero exit with no file still falls through to the next moment.
    if (out && out->exit_code == 0 && frame_written(frame)) return open_image_file(frame);
    // After a failed attempt, a cancelled scan stops the loop with the cancellation error instead
    // of trying another moment.
    if (auto c = check_cancelled(); !c) return std::unexpected(c.error());
  }
  return std::unexpected(
      CatalogError::other(fmt::format("ffmpeg could not render a frame of {}", path.string())));
}

}  // namespace

// Builds the name from the output's stem plus "poster<pid>-<n>.jpg". For example, "/c/ab.webp"
// with pid 12 and n 3 gives "/c/ab.poster12-3.jpg", and "ab" with no dot gives
// "ab.poster12-3.jpg". The pid and counter keep names from different processes and calls apart.
std::filesystem::path poster_frame_path(const std::filesystem::path& output, long pid, std::uint64_t n) {
  std::string name = output.filename().string();
  const std::string ext = fmt::format("poster{}-{}.jpg", pid, n);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    name += "." + ext;
  } else {
    name = name.substr(0, dot + 1) + ext;
  }
  return output.parent_path() / name;
}

CatalogError no_decoder_error(const std::filesystem::path& path) {
  return CatalogError::other(fmt::format("no decoder available for {} on this platform", path.string()));
}

CatalogResult<void> render_video_poster(const std::filesystem::path& path, bool is_video,
                                        std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                        std::uint8_t quality, const std::filesystem::path& output,
                                        const FfmpegLookup& ffmpeg) {
  // A file that is not a video has no decoder here. ffmpeg is not even looked up.
  if (!is_video) return std::unexpected(no_decoder_error(path));
  // An empty lookup function means the default search is used.
  const auto program = ffmpeg ? ffmpeg() : find_ffmpeg();
  if (!program) return std::unexpected(ffmpeg_missing_error());
  const std::filesystem::path frame = poster_frame_path(output, static_cast<long>(::getpid()), next_temp_name_value());
  auto image = render_frame(*program, path, duration, cache_image_max_side(kind), frame);
  // The temporary frame is deleted before the result is checked, so it is gone after a failure
  // too.
  remove_quietly(frame);
  if (!image) return std::unexpected(std::move(image.error()));
  return encode_webp(*image, kind, format, quality, output);
}

CatalogResult<void> render_video_frame(const std::filesystem::path& path, bool is_video,
                                       std::optional<double> duration, CacheImageKind kind, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output) {
  // Called with no lookup argument, so the declaration's default applies.
  auto result = render_video_poster(path, is_video, duration, kind, format, quality, output);
  if (result) return result;
  // A cancelled scan is no property of the file: reporting it as "no
  // decoder" would let the caller mark the file as failed for good.
  if (auto c = check_cancelled(); !c) return std::unexpected(c.error());
  // Every other failure, such as missing ffmpeg or an unreadable file, is reported as no decoder.
  return std::unexpected(no_decoder_error(path));
}

}  // namespace morvane::catalog
