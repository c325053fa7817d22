// The thumbnail store: cached images of catalogued files as plain files in a
// shard tree below a base folder (an agent's or library's `thumbnails`),
// named by the file row's uuid.
//
//   thumbnail (384 px)  <base>/ab/cd/ef/<uuid>.<ext>
//   preview   (1600 px) <base's parent>/previews/ab/cd/ef/<uuid>.<ext>
//   pivot     (512 px)  <base>/pivots/ab/cd/ef/<uuid>.<ext>
//
// ab cd ef: the first six hex digits of the uuid, lower-cased ("000000" when
// it has fewer). The file name keeps the uuid's text unchanged. Companions:
// a failure marker <path>.fail (uuid.webp.fail) and a video poster
// <uuid>.poster.webp beside the thumbnail.
//
// A uuid that holds "/" or a NUL byte names no cache file: every operation
// treats it as absent, so no text from a peer or a database row can make a
// path outside the shard tree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

enum class CacheImageKind : std::uint8_t { Thumbnail = 0, Preview = 1, Pivot = 2 };

// 384, 1600, 512.
std::uint32_t cache_image_max_side(CacheImageKind kind);

enum class ThumbnailFormat : std::uint8_t { Jpeg = 0, WebP = 1 };

inline bool is_webp(ThumbnailFormat f) { return f == ThumbnailFormat::WebP; }
// "jpg" or "webp".
std::string_view thumbnail_format_extension(ThumbnailFormat format);

struct ThumbnailOptions {
  ThumbnailFormat format = ThumbnailFormat::WebP;
  std::uint8_t quality = 80;  // 1..100
  friend bool operator==(const ThumbnailOptions&, const ThumbnailOptions&) = default;
};

// Whether the uuid text may name a cache file at all (no "/", no NUL).
bool is_cache_safe_uuid(std::string_view uuid);

// The cache file path of (base, uuid, kind, format); none for an unsafe uuid.
std::optional<std::filesystem::path> thumbnail_blob_key(const std::filesystem::path& base, std::string_view uuid,
                                                        CacheImageKind kind, ThumbnailFormat format);

// The video poster beside the thumbnail: <uuid>.poster.webp.
std::optional<std::filesystem::path> thumbnail_poster_path(const std::filesystem::path& base, std::string_view uuid);

// The existing thumbnail (WebP first, then JPEG) when it is a regular file
// (links followed for the test; a symbolic link itself is refused).
std::optional<std::filesystem::path> thumbnail_file_exists(const std::filesystem::path& base, std::string_view uuid);
// The same for any kind: the stored WebP, else the stored JPEG.
std::optional<std::filesystem::path> cached_thumbnail_path(const std::filesystem::path& base, std::string_view uuid,
                                                           CacheImageKind kind);

// path with its extension replaced by "<old extension>.fail" ("thumb" when
// the name has no extension).
std::filesystem::path thumbnail_fail_marker_path(const std::filesystem::path& cache_path);

// path with its extension replaced by new_extension (appended when there is
// none). Writers build their temporary names with it.
std::filesystem::path replace_cache_extension(const std::filesystem::path& path, std::string_view new_extension);

// Writes the error's display text as the whole marker file. Io error on failure.
CatalogResult<void> write_thumbnail_failure(const std::filesystem::path& marker, const CatalogError& error);

// The text stored in a marker, as the error the thumbnail maker reports
// (Other; "no thumbnail could be generated for this file" when the marker
// is blank or unreadable as text).
CatalogError read_thumbnail_failure(const std::filesystem::path& marker);

// Removes the poster, then for thumbnail, preview and pivot each the JPEG and
// WebP file and their markers (13 removals). Returns how many succeeded;
// missing or undeletable files are skipped silently.
std::size_t remove_thumbnail_files(const std::filesystem::path& base, std::string_view uuid);

// Thumbnail JPEG, thumbnail WebP, preview JPEG, preview WebP, poster; empty
// for an unsafe uuid. A move copies the old list onto the new pairwise.
std::vector<std::filesystem::path> thumbnail_cache_paths(const std::filesystem::path& base, std::string_view uuid);

// The path relative to base, components joined by "/" (the stored
// `thumbnails.blob_key`); none when base is not a prefix. The base itself
// gives the empty text.
std::optional<std::string> blob_key_text(const std::filesystem::path& base, const std::filesystem::path& path);

// Trims white space, lower-cases ASCII: "jpg"/"jpeg" or "webp"; otherwise
// Other "thumbnail format must be jpeg or webp".
CatalogResult<ThumbnailFormat> parse_thumbnail_format(std::string_view text);

// 1..100 gives the options; otherwise Other "thumbnail quality must be
// between 1 and 100".
CatalogResult<ThumbnailOptions> check_thumbnail_quality(ThumbnailFormat format, std::uint8_t quality);

}  // namespace morvane::catalog
