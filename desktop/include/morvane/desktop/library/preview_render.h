// The desktop's side of a library's thumbnail store: the preview file of one
// media item, served from the store while it is current and rendered from
// the media file when it is missing or stale.
//
// Store invariants kept here:
// - a rendition appears only by a rename from a temporary name beside it
//   ("<uuid>.tmp<pid>-<n>"), so a reader never sees half a file; a failed
//   render deletes its temporary file;
// - a stored preview older than its local media file is thrown away with
//   every other file of the item, and rendered again;
// - a failed render leaves a failure marker with its error text, so a bad
//   file costs one attempt; a marker older than the local media file is
//   removed and the render tried again, and a render that failed because
//   FFmpeg or ExifTool is missing writes none (installing the tool is
//   enough);
// - every write into the store is made under a shared hold of the library
//   gate, so a library move never copies the store while it changes.
// Two calls for the same item may both render: each renames its own
// temporary file, and the renames replace one another with equal content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"
#include "morvane/catalog/video/video_poster.h"
#include "morvane/desktop/library/library_gate.h"

namespace morvane::desktop {

inline constexpr std::uint8_t kPreviewQuality = 85;
inline constexpr std::string_view kCloudPlaceholder = "file is not available locally (cloud placeholder)";

// One catalogued file as the media scheme hands it over.
struct MediaItem {
  std::string uuid;  // the store key
  std::filesystem::path path;  // the file on this computer
  std::string ext;  // lower case, no dot
  bool is_video = false;
  std::optional<double> duration_secs;
  std::string availability;  // "local" for a file present on disk
  std::int64_t mtime_ms = 0;
};

// The path of an existing preview of the item, rendered when needed.
// Errors: the marker's text (or "no thumbnail could be generated for this
// file"); Other kCloudPlaceholder for an item that is not local and has no
// stored preview; Other for a key that cannot name a store file; the gate's
// "The library is being changed." while a move holds it; Io for a folder
// that cannot be made or a rename that fails; the render's own error.
// `ffmpeg` finds FFmpeg for a video (find_ffmpeg when empty).
catalog::CatalogResult<std::filesystem::path> ensure_preview(LibraryGate& gate, const std::filesystem::path& thumbnails,
                                                             const MediaItem& item,
                                                             const catalog::FfmpegLookup& ffmpeg = {});

// Writes one rendition of the media file to `destination` (any name; the
// content is WebP) for the size class of `kind`.
catalog::CatalogResult<void> render_rendition(const std::filesystem::path& path, std::string_view ext, bool is_video,
                                              std::optional<double> duration_secs, catalog::CacheImageKind kind,
                                              std::uint8_t quality, const std::filesystem::path& destination,
                                              const catalog::FfmpegLookup& ffmpeg = {});

}  // namespace morvane::desktop
