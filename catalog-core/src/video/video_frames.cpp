// Frame grabs. Frames travel from FFmpeg as BMP through a pipe, already
// scaled to fit 512 x 512, so nothing touches the disk and no full-size frame
// is ever decoded here. The moment goes before "-i" so FFmpeg seeks instead
// of decoding its way there.
#include "morvane/catalog/video/video_frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <thread>

#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/tools/tool_runner.h"
#include "morvane/catalog/video/video_probe.h"

namespace morvane::catalog {
namespace {

constexpr std::uint32_t kFrameSide = 512;

FrameResult grab_with_retries(const std::filesystem::path& path, double t) {
  const std::string scale = ffmpeg_scale_filter(kFrameSide);
  FrameResult first = grab_video_frame(path, t, scale);
  if (first) return first;
  FrameResult second = grab_video_frame(path, t, std::string(kColourFallbackPrefix) + scale);
  if (second) return second;
  // Some files cannot be decoded just after the start (an open GOP, a
  // broken first key frame); the very first frame often still is.
  if (t < 1.0) return grab_video_frame(path, 0.0, scale);
  return second;
}

}  // namespace

std::string ffmpeg_scale_filter(std::uint32_t n) {
  return fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", n, n);
}

FrameResult grab_video_frame(const std::filesystem::path& path, double moment, std::string_view filter) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::unexpected(ffmpeg_missing_error());
  ToolCommand command{*ffmpeg,
                      {"-v", "error", "-nostdin", "-ss", ffmpeg_moment_text(moment), "-i", ffmpeg_file_argument(path),
                       "-frames:v", "1", "-an", "-vf", std::string(filter), "-c:v", "bmp", "-f", "image2pipe", "-"}};
  auto out = run_tool(std::move(command), std::nullopt, kFfmpegGrabDeadlineSecs);
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0 || out->standard_output.empty())
    return std::unexpected(
        CatalogError::other(fmt::format("ffmpeg produced no frame at {:.2f}s of {}", moment, path.string())));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out->standard_output.data());
  auto picture = decode_image_bytes(std::span<const std::uint8_t>(bytes, out->standard_output.size()));
  if (!picture) {
    CatalogError e = picture.error();
    if (e.kind != CatalogErrorKind::Image) e = CatalogError::image(e.to_string());
    return std::unexpected(std::move(e));
  }
  return std::move(picture->image);
}

void frame_grab_worker(FrameGrabShared& shared) {
  ScanContextScope scope(shared.binding);
  for (;;) {
    const std::uint64_t i = shared.next.fetch_add(1, std::memory_order_seq_cst);
    if (i >= shared.moments.size()) break;
    const double t = shared.moments[i];
    FrameResult result = grab_with_retries(shared.path, t);
    std::lock_guard lock(shared.results_mutex);
    shared.results.emplace_back(t, std::move(result));
  }
}

CatalogResult<std::vector<FrameResult>> extract_video_frames(const std::filesystem::path& path,
                                                             std::span<const double> moments, unsigned threads) {
  std::vector<FrameResult> answer;
  if (moments.empty()) return answer;
  const std::size_t workers =
      threads == 0 ? 1 : std::max<std::size_t>(1, std::min<std::size_t>(threads, moments.size()));

  FrameGrabShared shared;
  shared.path = path;
  shared.moments = moments;
  shared.binding = current_scan_context();

  std::mutex fault_mutex;
  std::optional<std::string> fault;
  auto note_fault = [&](std::string text) {
    std::lock_guard lock(fault_mutex);
    if (!fault) fault = std::move(text);
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        pool.emplace_back([&] {
          try {
            frame_grab_worker(shared);
          } catch (const std::exception& e) {
            note_fault(fmt::format("a frame worker failed: {}", e.what()));
          } catch (...) {
            note_fault("a frame worker failed");
          }
        });
      } catch (const std::exception& e) {
        note_fault(fmt::format("cannot start a frame worker: {}", e.what()));
        break;
      }
    }
  }  // every started worker has ended here
  if (fault) return std::unexpected(CatalogError::other(*fault));

  // Back into moment order: each moment takes the first pair whose moment has
  // exactly its bits, so repeated moments each get their own result.
  answer.reserve(moments.size());
  for (double t : moments) {
    auto it = std::find_if(shared.results.begin(), shared.results.end(), [&](const auto& pair) {
      return std::bit_cast<std::uint64_t>(pair.first) == std::bit_cast<std::uint64_t>(t);
    });
    if (it == shared.results.end())
      return std::unexpected(CatalogError::other(fmt::format("no frame result for {:.2f}s", t)));
    answer.push_back(std::move(it->second));
    shared.results.erase(it);
  }
  return answer;
}

}  // namespace morvane::catalog
