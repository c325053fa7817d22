// Still thumbnails and motion previews made during a scan, their failure
// markers, and their record in a file's result.
//
// Invariants: an image only ever appears at its path through a rename of a
// complete temporary file; a marker is written only for a failure that would
// repeat on the same bytes (never for a stop or a missing outside tool); no
// lock guards the folder, because one scan gives each file to one worker.
#include "morvane/catalog/processing/thumbnail_results.h"

#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/processing/file_work.h"
#include "morvane/catalog/thumbnails/image_encode.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/video/temp_names.h"
#include "morvane/catalog/video/video_frames.h"
#include "morvane/catalog/video/video_probe.h"
#include "morvane/catalog/processing/work_guards.h"

namespace morvane::catalog {

namespace {

// Used when a failure marker exists but its text is empty, whitespace only, unreadable or not
// valid UTF-8.
constexpr std::string_view kNoThumbnail = "no thumbnail could be generated for this file";
constexpr std::string_view kNoMotionPreview = "no motion preview could be generated for this file";
constexpr std::string_view kNotLocal = "file is not available locally (cloud placeholder)";

CatalogError io_error(const std::error_code& ec, std::string_view what, const std::filesystem::path& path) {
  return CatalogError::io(ec.value(), fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// Uses lstat, so a symbolic link at the path counts as absent even when it points to a regular
// file.
bool is_regular_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Fresh images are taken as they are, and so are images of files that are not local, since those
// are never rendered here. Otherwise the image must be at least as new as the source: an image at
// 1250 ms against a source at 1300 ms is stale, and an unreadable image reads as 0 ms.
bool is_current(const std::filesystem::path& image, const ThumbnailRequest& request, ExistingImage existing) {
  if (existing == ExistingImage::Fresh) return true;
  if (request.availability != "local") return true;
  return file_mtime_ms_or_zero(image) >= request.mtime_ms;
}

CatalogResult<void> create_parent(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec, "cannot create the folder of", target));
  return {};
}

// rename replaces the target in one step, so readers see either the old image or the whole new
// one. On failure the temporary file is removed and the rename errno is reported.
CatalogResult<void> move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec(errno, std::generic_category());
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(io_error(ec, "cannot move the image into place at", target));
  }
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// An empty predicate means the marker is always written; otherwise it is written only when the
// predicate returns true.
void write_marker_when(const std::function<bool()>& recordable, const std::filesystem::path& target,
                       const CatalogError& error) {
  if (recordable && !recordable()) return;
  // A marker that cannot be written only means the file is tried again.
  (void)write_thumbnail_failure(thumbnail_fail_marker_path(target), error);
}

}  // namespace

// The process id plus a counter keeps temporary names apart between processes and between workers
// of one process.
std::filesystem::path thumbnail_temp_path(const std::filesystem::path& target) {
  return replace_cache_extension(target, fmt::format("tmp{}-{}", ::getpid(), next_temp_name_value()));
}

// Succeeds only when no usable marker exists: lstat fails, or the path is a folder or a symbolic
// link. Any other entry makes the file fail with the stored text. The default message is used
// instead when the read broke, when the text is empty or holds only space, tab, newline, vertical
// tab, form feed or carriage return, or when it is not valid UTF-8.
CatalogResult<void> check_failure_marker(const std::filesystem::path& marker, std::string_view default_message) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  std::ifstream in(marker, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool blank = !in.good() && !in.eof();
  const bool only_space =
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank || only_space || !base::is_valid_utf8(text)) {
    return std::unexpected(CatalogError::other(std::string(default_message)));
  }
  return std::unexpected(CatalogError::other(std::move(text)));
}

// Writes a picture the caller already decoded, with no marker or freshness check. The uuid's
// thumbnail files are cleared first, then the picture is encoded to a temporary file and renamed
// into place.
CatalogResult<std::filesystem::path> write_still_thumbnail(const std::filesystem::path& folder,
                                                           const ThumbnailRequest& request,
                                                           const DecodedImage& picture, ThumbnailFormat format,
                                                           std::uint8_t quality) {
  remove_thumbnail_files(folder, request.uuid);
  auto target = thumbnail_blob_key(folder, request.uuid, CacheImageKind::Thumbnail, format);
  if (!target) return std::unexpected(CatalogError::other("the file has no usable uuid for its thumbnail"));
  if (auto made = create_parent(*target); !made) return std::unexpected(made.error());
  const auto temp = thumbnail_temp_path(*target);
  if (auto encoded = encode_webp(picture, CacheImageKind::Thumbnail, format, quality, temp); !encoded) {
    remove_quietly(temp);
    return std::unexpected(encoded.error());
  }
  if (auto moved = move_into_place(temp, *target); !moved) return std::unexpected(moved.error());
  return *target;
}

CatalogResult<std::filesystem::path> ensure_still_thumbnail(const std::filesystem::path& folder,
                                                            const ThumbnailRequest& request, ThumbnailFormat format,
                                                            std::uint8_t quality, ExistingImage existing,
                                                            const std::function<bool()>& recordable) {
  // An image found for the uuid is returned when current. A stale one causes the uuid's thumbnail
  // files to be removed, so it is rendered again below.
  if (auto found = thumbnail_file_exists(folder, request.uuid)) {
    if (is_current(*found, request, existing)) return *found;
    remove_thumbnail_files(folder, request.uuid);
  }
  auto target = thumbnail_blob_key(folder, request.uuid, CacheImageKind::Thumbnail, format);
  if (!target) return std::unexpected(CatalogError::other("the file has no usable uuid for its thumbnail"));
  // A regular file already at the key in the requested format is reused as it is.
  if (is_regular_no_follow(*target)) return *target;
  // The marker is checked before availability, so a recorded failure keeps its own message even
  // for a file that is no longer local.
  if (auto marked = check_failure_marker(thumbnail_fail_marker_path(*target), kNoThumbnail); !marked) {
    return std::unexpected(marked.error());
  }
  // Only local files are rendered. A file that is not local gets the not-local error and no
  // marker, so each later call reaches this check again.
  if (request.availability != "local") return std::unexpected(CatalogError::other(std::string(kNotLocal)));
  if (auto made = create_parent(*target); !made) return std::unexpected(made.error());
  const auto temp = thumbnail_temp_path(*target);
  auto rendered =
      render_thumbnail(request.path, request.ext, request.is_video, request.duration_secs, format, quality, temp);
  // A failed render leaves no partial temporary file, and a marker is written only if recordable
  // allows it.
  if (!rendered) {
    remove_quietly(temp);
    write_marker_when(recordable, *target, rendered.error());
    return std::unexpected(rendered.error());
  }
  if (auto moved = move_into_place(temp, *target); !moved) return std::unexpected(moved.error());
  return *target;
}

// Grows with the logarithm of the duration. 3 s or less, or a non-finite value, gives 2 frames; 30
// s gives round(4·1+2) = 6; 300 s gives 10; 3000 s gives 14; from about 4000 s the clamp holds it
// at 15.
std::uint32_t motion_preview_frame_count(double duration) {
  if (!std::isfinite(duration) || duration <= 3.0) return 2;
  const double n = std::round(4.0 * std::log10(duration / 3.0) + 2.0);
  return static_cast<std::uint32_t>(std::clamp(n, 2.0, 15.0));
}

// Spreads count moments evenly from 5% to 90% of the duration, each at least 0.05 s before the
// end. For example, 30 s with 6 frames gives 1.5, 6.6, 11.7, 16.8, 21.9 and 27.0 s. One frame sits
// at 5%, a count of zero gives none, and a negative duration puts every moment at 0.
std::vector<double> motion_preview_moments(double duration, std::uint32_t count) {
  const double f = std::max(duration, 0.0);
  const double cap = std::max(f - 0.05, 0.0);
  std::vector<double> moments;
  moments.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double share = count > 1 ? 0.85 * static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
    moments.push_back(std::min((0.05 + share) * f, cap));
  }
  return moments;
}

// Flattens to 8-bit RGB and scales up or down so the longer side is exactly 384, keeping at least
// 1 pixel per side. For example, 1920x1080 scales by 0.2 to 384x216. A zero-sized frame is
// returned unscaled.
DecodedImage fit_motion_frame(const DecodedImage& frame) {
  DecodedImage rgb = flatten_to_rgb8(frame);
  const std::uint32_t w = rgb.width(), h = rgb.height();
  if (w == 0 || h == 0) return rgb;
  const std::uint32_t longer = std::max(w, h);
  if (longer == 384) return rgb;
  const double scale = 384.0 / static_cast<double>(longer);
  const auto nw = static_cast<std::uint32_t>(std::max(1.0, std::round(w * scale)));
  const auto nh = static_cast<std::uint32_t>(std::max(1.0, std::round(h * scale)));
  return resize_image(rgb, nw, nh, ResampleFilter::Triangle);
}

namespace {

// Expects a non-empty list of frames that all match the first frame's size, which sets the canvas.
// Encodes lossy, with quality clamped to 1..100.
CatalogResult<std::vector<std::uint8_t>> encode_animation(const std::vector<DecodedImage>& frames,
                                                          std::uint8_t quality) {
  WebPConfig config;
  if (!WebPConfigInit(&config) || !WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) {
    return std::unexpected(CatalogError::other("could not initialise WebP animation encoder"));
  }
  config.quality = static_cast<float>(std::clamp<int>(quality, 1, 100));
  config.lossless = 0;
  if (!WebPValidateConfig(&config)) {
    return std::unexpected(CatalogError::other("could not initialise WebP animation encoder"));
  }
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) {
    return std::unexpected(CatalogError::other("could not initialise WebP animation encoder"));
  }
  const int width = static_cast<int>(frames.front().width());
  const int height = static_cast<int>(frames.front().height());
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
      WebPAnimEncoderNew(width, height, &options), WebPAnimEncoderDelete);
  if (!encoder) return std::unexpected(CatalogError::other("WebP animation encoding failed: encoder not created"));
  auto failed = [&](std::string detail) {
    return std::unexpected(CatalogError::other(fmt::format("WebP animation encoding failed: {}", detail)));
  };
  int timestamp = 0;
  for (const auto& frame : frames) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return failed("picture not initialised");
    picture.width = width;
    picture.height = height;
    picture.use_argb = 1;
    // Each frame is imported as RGB rows with a row_bytes stride, and its error code is read
    // before the picture is freed.
    const bool imported =
        WebPPictureImportRGB(&picture, frame.bytes().data(), static_cast<int>(frame.row_bytes())) != 0;
    if (!imported) {
      const int code = picture.error_code;
      WebPPictureFree(&picture);
      return failed(fmt::format("picture error {}", code));
    }
    const bool added = WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config) != 0;
    const int code = picture.error_code;
    WebPPictureFree(&picture);
    if (!added) {
      const char* text = WebPAnimEncoderGetError(encoder.get());
      return failed(text && *text ? std::string(text) : fmt::format("picture error {}", code));
    }
    // Frames start 500 ms apart, so six frames play for three seconds per loop.
    timestamp += 500;
  }
  // A final empty frame closes the animation, so the last picture also lasts 500 ms.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr)) {
    return failed(WebPAnimEncoderGetError(encoder.get()));
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (!WebPAnimEncoderAssemble(encoder.get(), &assembled)) {
    return failed(WebPAnimEncoderGetError(encoder.get()));
  }
  // The assembled file is reopened as a container only to set its looping. Copy flag 1 makes the
  // mux keep its own copy, so the assembled data can be cleared at once. A loop count of 0 repeats
  // forever, and the background is 0.
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&assembled, 1), WebPMuxDelete);
  WebPDataClear(&assembled);
  if (!mux) return failed("container could not be read back");
  WebPMuxAnimParams params;
  params.bgcolor = 0;
  params.loop_count = 0;
  if (auto err = WebPMuxSetAnimationParams(mux.get(), &params); err != WEBP_MUX_OK) {
    return failed(fmt::format("container error {}", static_cast<int>(err)));
  }
  WebPData out;
  WebPDataInit(&out);
  if (auto err = WebPMuxAssemble(mux.get(), &out); err != WEBP_MUX_OK) {
    return failed(fmt::format("container error {}", static_cast<int>(err)));
  }
  // The bytes are copied out before the library buffer is cleared.
  std::vector<std::uint8_t> bytes(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return bytes;
}

}  // namespace

// Takes the duration from the request when it is finite and positive, and otherwise probes the
// file. It then picks the moments and takes frames either from frames the caller already decoded
// or by extracting them.
CatalogResult<std::filesystem::path> encode_motion_preview(const ThumbnailRequest& request, std::uint8_t quality,
                                                           const std::filesystem::path& target,
                                                           const VideoFrames& video) {
  double duration = 0.0;
  if (request.duration_secs && std::isfinite(*request.duration_secs) && *request.duration_secs > 0.0) {
    duration = *request.duration_secs;
  } else {
    auto probed = probe_video_duration(request.path);
    if (!probed) return std::unexpected(probed.error());
    duration = *probed;
  }
  const auto moments = motion_preview_moments(duration, motion_preview_frame_count(duration));

  std::vector<CatalogResult<DecodedImage>> pictures;
  // With decoded frames, each moment takes the frame whose time is nearest. On a tie the earlier
  // frame in the list wins, and one frame can serve several moments.
  if (!video.frames.empty()) {
    for (double m : moments) {
      const auto* best = &video.frames.front();
      for (const auto& f : video.frames) {
        if (std::abs(f.first - m) < std::abs(best->first - m)) best = &f;
      }
      pictures.emplace_back(best->second.clone());
    }
  } else {
    // Extraction runs with a parallelism of at least 1, even when the caller passes 0.
    auto extracted = extract_video_frames(request.path, moments, std::max(1u, video.parallelism));
    if (!extracted) return std::unexpected(extracted.error());
    for (auto& r : *extracted) pictures.push_back(std::move(r));
  }

  std::vector<DecodedImage> kept;
  std::vector<std::string> errors;
  // A failed moment is only noted, as "1.50s: <error>". The preview fails only when no frame
  // decoded at all, and then lists every noted error.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i]) {
      kept.push_back(fit_motion_frame(*pictures[i]));
    } else {
      errors.push_back(fmt::format("{:.2f}s: {}", moments[i], pictures[i].error().to_string()));
    }
  }
  if (kept.empty()) {
    return std::unexpected(CatalogError::other(
        fmt::format("no motion frames could be decoded from {} ({})", request.path.string(), fmt::join(errors, "; "))));
  }
  const std::uint32_t w = kept.front().width(), h = kept.front().height();
  // The animation canvas has one size, so frames scaled to a different size than the first kept
  // frame are dropped.
  std::erase_if(kept, [&](const DecodedImage& f) { return f.width() != w || f.height() != h; });

  auto bytes = encode_animation(kept, quality);
  if (!bytes) return std::unexpected(bytes.error());

  // Written through a temporary file and rename, as still thumbnails are. The stream state is
  // checked after close so a failed flush counts too, with EIO used when errno is unset.
  const auto temp = thumbnail_temp_path(target);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
      const std::error_code ec(errno ? errno : EIO, std::generic_category());
      remove_quietly(temp);
      return std::unexpected(io_error(ec, "cannot write", temp));
    }
  }
  if (auto moved = move_into_place(temp, target); !moved) return std::unexpected(moved.error());
  return target;
}

// The preview is stored at the WebP thumbnail key of the uuid, the same key a WebP still thumbnail
// of that uuid would use.
CatalogResult<std::filesystem::path> ensure_motion_preview(const std::filesystem::path& folder,
                                                           const ThumbnailRequest& request, std::uint8_t quality,
                                                           const VideoFrames& video, ExistingImage existing,
                                                           const std::function<bool()>& recordable) {
  if (!request.is_video) return std::unexpected(CatalogError::other("motion previews are only available for videos"));
  auto target = thumbnail_blob_key(folder, request.uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
  if (!target) return std::unexpected(CatalogError::other("the file has no usable uuid for its motion preview"));
  const auto marker = thumbnail_fail_marker_path(*target);
  // A stale preview is deleted together with its marker, so the new attempt is not blocked by an
  // old failure. A current preview is returned as is.
  if (is_regular_no_follow(*target)) {
    if (is_current(*target, request, existing)) return *target;
    remove_quietly(marker);
    remove_quietly(*target);
  }
  if (auto marked = check_failure_marker(marker, kNoMotionPreview); !marked) return std::unexpected(marked.error());
  if (request.availability != "local") return std::unexpected(CatalogError::other(std::string(kNotLocal)));
  if (auto made = create_parent(*target); !made) return std::unexpected(made.error());
  auto encoded = encode_motion_preview(request, quality, *target, video);
  // Marker rules match still thumbnails: a marker is written on failure only when recordable
  // allows it.
  if (!encoded) {
    write_marker_when(recordable, *target, encoded.error());
    return std::unexpected(encoded.error());
  }
  return encoded;
}

// Failures go to the error sink under "thumbnail" and into the result. The caller's transient flag
// applies only to a failed outcome; a size that can't be read, or a path outside the cache, is
// always recorded as not transient.
void record_thumbnail_outcome(const ThumbnailRequest& request, std::int64_t size, std::int64_t mtime_ms,
                              std::string_view kind, const CatalogResult<std::filesystem::path>& outcome,
                              const std::filesystem::path& folder, const FileErrorSink& sink,
                              bool failure_transient, FileWorkResult& result) {
  auto fail = [&](const CatalogError& error, bool transient) {
    record_file_error(sink, "thumbnail", request.path.string(), error);
    result.thumbnail_error = error.to_string();
    result.thumbnail_error_transient = transient;
  };
  if (!outcome) {
    fail(outcome.error(), failure_transient);
    return;
  }
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(*outcome, ec);
  if (ec) {
    fail(io_error(ec, "cannot read", *outcome), false);
    return;
  }
  // The path must map to a non-empty key under the cache folder; otherwise it is reported as lying
  // outside the cache.
  auto key = blob_key_text(folder, *outcome);
  if (!key || key->empty()) {
    fail(CatalogError::other("thumbnail path is outside the cache"), false);
    return;
  }
  // Holds the key, the kind given by the caller, the file id, the image's byte size, and the
  // source size and mtime passed in.
  result.thumbnail = ThumbnailRecord{*key, std::string(kind), request.file_id, static_cast<std::int64_t>(bytes), size,
                                     mtime_ms};
}

}  // namespace morvane::catalog
