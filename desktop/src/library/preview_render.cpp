// Previews for the media scheme. Pictures, RAW files and videos all go
// through the catalogue's cache-image routes (built-in decoders, libheif or
// a RAW file's embedded JPEG, then an FFmpeg frame), written as WebP at the
// preview size.
#include "morvane/desktop/library/preview_render.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/video/temp_names.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using catalog::CacheImageKind;
using catalog::CatalogError;
using catalog::CatalogResult;

// A regular file itself, not a link to one.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Modification time in milliseconds since 1970; 0 when unreadable or earlier.
std::int64_t modified_ms(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

CatalogResult<void> render_rendition(const fs::path& path, std::string_view ext, bool is_video,
                                     std::optional<double> duration_secs, CacheImageKind kind, std::uint8_t quality,
                                     const fs::path& destination, const catalog::FfmpegLookup& ffmpeg) {
  return catalog::render_cache_image(path, ext, is_video, duration_secs, kind, catalog::ThumbnailFormat::WebP, quality,
                                     destination, ffmpeg);
}

CatalogResult<fs::path> ensure_preview(LibraryGate& gate, const fs::path& thumbnails, const MediaItem& item,
                                       const catalog::FfmpegLookup& ffmpeg) {
  const auto preview = catalog::thumbnail_blob_key(thumbnails, item.uuid, CacheImageKind::Preview,
                                                   catalog::ThumbnailFormat::WebP);
  if (!preview) {
    return std::unexpected(
        CatalogError::other(fmt::format("the key {} cannot name a stored preview", base::utf8_lossy(item.uuid))));
  }
  const bool local = item.availability == "local";

  // Taken before the first change to the store and kept to the end.
  std::optional<LibraryGate::Hold> hold;
  auto hold_store = [&]() -> CatalogResult<void> {
    if (hold) return {};
    auto taken = gate.try_hold();
    if (!taken) return std::unexpected(std::move(taken.error()));
    hold.emplace(std::move(*taken));
    return {};
  };

  if (const auto found = catalog::cached_thumbnail_path(thumbnails, item.uuid, CacheImageKind::Preview)) {
    // A file that is not local cannot be rendered again: its preview is
    // served however old it is.
    if (!local || modified_ms(*found) >= item.mtime_ms) return *found;
    if (auto ok = hold_store(); !ok) return std::unexpected(std::move(ok.error()));
    catalog::remove_thumbnail_files(thumbnails, item.uuid);
  }
  if (is_plain_file(*preview)) return *preview;  // a concurrent render finished meanwhile

  const fs::path marker = catalog::thumbnail_fail_marker_path(*preview);
  if (is_plain_file(marker)) {
    // The failure belongs to the file as it was; a file changed since then
    // gets another attempt.
    if (!local || modified_ms(marker) >= item.mtime_ms) return std::unexpected(catalog::read_thumbnail_failure(marker));
    if (auto ok = hold_store(); !ok) return std::unexpected(std::move(ok.error()));
    remove_quietly(marker);
  }
  if (!local) return std::unexpected(CatalogError::other(std::string(kCloudPlaceholder)));

  if (auto ok = hold_store(); !ok) return std::unexpected(std::move(ok.error()));
  std::error_code ec;
  fs::create_directories(preview->parent_path(), ec);
  if (ec) {
    return std::unexpected(
        CatalogError::io(ec.value(), fmt::format("cannot create {}: {}", preview->parent_path().string(), ec.message())));
  }
  const fs::path temp = catalog::replace_cache_extension(
      *preview, fmt::format("tmp{}-{}", static_cast<long>(::getpid()), catalog::next_temp_name_value()));

  // Whether the render was short of a tool is read from the look-ups
  // themselves, never from an error text.
  bool ffmpeg_missing = false;
  const catalog::FfmpegLookup recording = [&] {
    auto found = ffmpeg ? ffmpeg() : catalog::find_ffmpeg();
    ffmpeg_missing = !found.has_value();
    return found;
  };
  auto rendered = render_rendition(item.path, item.ext, item.is_video, item.duration_secs, CacheImageKind::Preview,
                                   kPreviewQuality, temp, recording);
  if (!rendered) {
    remove_quietly(temp);
    const bool exiftool_missing = !item.is_video && catalog::is_raw_extension(item.ext) &&
                                  catalog::published_exiftool_command() == nullptr;
    if (!ffmpeg_missing && !exiftool_missing) {
      [[maybe_unused]] auto written = catalog::write_thumbnail_failure(marker, rendered.error());
    }
    return std::unexpected(std::move(rendered.error()));
  }
  fs::rename(temp, *preview, ec);
  if (ec) {
    remove_quietly(temp);
    return std::unexpected(
        CatalogError::io(ec.value(), fmt::format("cannot move {} into place: {}", preview->string(), ec.message())));
  }
  return *preview;
}

}  // namespace morvane::desktop
