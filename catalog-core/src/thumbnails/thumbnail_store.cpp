// Paths, companions and removal of cached images. Pure functions of their
// arguments and the file system; no shared state.
#include "morvane/catalog/thumbnails/thumbnail_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "morvane/base/text/utf8.h"

namespace morvane::catalog {

namespace fs = std::filesystem;

// Longest-side limit per kind; a value outside the three cases falls back to the thumbnail size.
std::uint32_t cache_image_max_side(CacheImageKind kind) {
  switch (kind) {
    case CacheImageKind::Thumbnail: return 384;
    case CacheImageKind::Preview: return 1600;
    case CacheImageKind::Pivot: return 512;
  }
  return 384;
}

// Anything other than WebP maps to jpg.
std::string_view thumbnail_format_extension(ThumbnailFormat format) {
  return format == ThumbnailFormat::WebP ? "webp" : "jpg";
}

// Each path builder here checks this first: a uuid containing '/' or a NUL byte is refused, and a
// uuid that passes is used as one file name.
bool is_cache_safe_uuid(std::string_view uuid) {
  return uuid.find('/') == std::string_view::npos && uuid.find('\0') == std::string_view::npos;
}

namespace {

// Takes the first six hex digits of the uuid, lowercased, skipping other characters: "3F2A-9B01"
// gives "3f2a9b". With fewer than six hex digits the shard is "000000".
std::string shard_of(std::string_view uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c >= '0' && c <= '9') hex.push_back(c);
    else if (c >= 'a' && c <= 'f') hex.push_back(c);
    else if (c >= 'A' && c <= 'F') hex.push_back(static_cast<char>(c - 'A' + 'a'));
    if (hex.size() == 6) return hex;
  }
  return "000000";
}

// Thumbnails sit directly in base and pivots in base/pivots. Previews go in a "previews" folder
// beside base, so "lib/thumbs" gives "lib/previews", or inside base when base has no parent.
fs::path kind_folder(const fs::path& base, CacheImageKind kind) {
  switch (kind) {
    case CacheImageKind::Thumbnail: return base;
    case CacheImageKind::Preview: {
      const fs::path parent = base.parent_path();
      return (parent.empty() ? base : parent) / "previews";
    }
    case CacheImageKind::Pivot: return base / "pivots";
  }
  return base;
}

// True for a regular file, links followed; a link itself never counts.
bool is_plain_file(const fs::path& p) {
  // lstat looks at the entry itself, so a link, even one to a regular file, returns false.
  struct stat lst {};
  if (::lstat(p.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return false;
  return S_ISREG(lst.st_mode);
}

// True only when a file was actually removed; an absent file or an error counts as nothing.
bool remove_one(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec) && !ec;
}

}  // namespace

// Layout is folder/aa/bb/cc/<uuid>.<ext>, built from the shard: uuid "3F2A-9B01" as a WebP
// thumbnail becomes base/3f/2a/9b/3F2A-9B01.webp.
std::optional<fs::path> thumbnail_blob_key(const fs::path& base, std::string_view uuid, CacheImageKind kind,
                                           ThumbnailFormat format) {
  if (!is_cache_safe_uuid(uuid)) return std::nullopt;
  const std::string shard = shard_of(uuid);
  std::string name(uuid);
  name += '.';
  name += thumbnail_format_extension(format);
  return kind_folder(base, kind) / shard.substr(0, 2) / shard.substr(2, 2) / shard.substr(4, 2) / name;
}

// The WebP thumbnail path with its extension replaced, giving <uuid>.poster.webp in the same
// folder.
std::optional<fs::path> thumbnail_poster_path(const fs::path& base, std::string_view uuid) {
  auto p = thumbnail_blob_key(base, uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
  if (!p) return std::nullopt;
  return replace_cache_extension(*p, "poster.webp");
}

std::optional<fs::path> cached_thumbnail_path(const fs::path& base, std::string_view uuid, CacheImageKind kind) {
  // WebP is tried before JPEG, so when both exist the WebP path wins.
  for (ThumbnailFormat f : {ThumbnailFormat::WebP, ThumbnailFormat::Jpeg}) {
    auto p = thumbnail_blob_key(base, uuid, kind, f);
    if (p && is_plain_file(*p)) return p;
  }
  return std::nullopt;
}

// Returns the path found rather than a bool.
std::optional<fs::path> thumbnail_file_exists(const fs::path& base, std::string_view uuid) {
  return cached_thumbnail_path(base, uuid, CacheImageKind::Thumbnail);
}

namespace {

// The name's extension by the usual rule: text after the last ".", none for
// ".." or a name whose only "." is its first character.
std::optional<std::string> extension_of(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

// Only the last extension is replaced: "x.tar.gz" with "webp" gives "x.tar.webp", while ".hidden",
// having none, becomes ".hidden.webp".
fs::path replace_cache_extension(const fs::path& path, std::string_view new_extension) {
  const std::string name = path.filename().string();
  std::string stem = name;
  if (extension_of(name)) stem = name.substr(0, name.rfind('.'));
  return path.parent_path() / (stem + "." + std::string(new_extension));
}

// Keeps the image's extension inside the marker's, so each format has its own marker: "u.webp"
// gives "u.webp.fail", and a name without an extension gives "<name>.thumb.fail".
fs::path thumbnail_fail_marker_path(const fs::path& cache_path) {
  const auto ext = extension_of(cache_path.filename().string());
  return replace_cache_extension(cache_path, (ext ? *ext : std::string("thumb")) + ".fail");
}

CatalogResult<void> write_thumbnail_failure(const fs::path& marker, const CatalogError& error) {
  const std::string text = error.to_string();
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", marker.string(), std::strerror(err))));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close so a failed write or flush is caught; with no errno set, EIO is reported.
  if (!out) {
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", marker.string(), std::strerror(err))));
  }
  return {};
}

// A missing or unreadable marker, or one holding only whitespace, yields the fallback text;
// otherwise the contents are returned untrimmed.
CatalogError read_thumbnail_failure(const fs::path& marker) {
  static constexpr std::string_view kFallback = "no thumbnail could be generated for this file";
  std::ifstream in(marker, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string s = text.str();
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (!in || first == std::string::npos) return CatalogError::other(std::string(kFallback));
  return CatalogError::other(std::move(s));
}

// Tries 13 paths: the poster, plus, for each of three kinds and two formats, the image and its
// fail marker. Returns how many were removed. The dereference relies on thumbnail_blob_key
// returning a path for any uuid that passed the check above.
std::size_t remove_thumbnail_files(const fs::path& base, std::string_view uuid) {
  if (!is_cache_safe_uuid(uuid)) return 0;
  std::size_t removed = 0;
  if (auto poster = thumbnail_poster_path(base, uuid)) removed += remove_one(*poster);
  for (CacheImageKind kind : {CacheImageKind::Thumbnail, CacheImageKind::Preview, CacheImageKind::Pivot}) {
    for (ThumbnailFormat f : {ThumbnailFormat::Jpeg, ThumbnailFormat::WebP}) {
      const fs::path p = *thumbnail_blob_key(base, uuid, kind, f);
      removed += remove_one(p);
      removed += remove_one(thumbnail_fail_marker_path(p));
    }
  }
  return removed;
}

// Five paths: JPEG and WebP for the thumbnail and the preview, then the poster; pivots and fail
// markers are not listed.
std::vector<fs::path> thumbnail_cache_paths(const fs::path& base, std::string_view uuid) {
  if (!is_cache_safe_uuid(uuid)) return {};
  return {*thumbnail_blob_key(base, uuid, CacheImageKind::Thumbnail, ThumbnailFormat::Jpeg),
          *thumbnail_blob_key(base, uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP),
          *thumbnail_blob_key(base, uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg),
          *thumbnail_blob_key(base, uuid, CacheImageKind::Preview, ThumbnailFormat::WebP),
          *thumbnail_poster_path(base, uuid)};
}

// Strips base from path one component at a time and joins the rest with '/': base "thumbs/" and
// path "thumbs/3f/2a/9b/u.webp" give "3f/2a/9b/u.webp". A path not under base gives nullopt, and a
// path equal to base gives an empty key.
std::optional<std::string> blob_key_text(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // A trailing separator of the base ("thumbs/") is an empty last component.
    if (b->empty() && std::next(b) == base.end()) break;
    if (p == path.end() || *b != *p) return std::nullopt;
  }
  std::string key;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!key.empty()) key += '/';
    key += base::utf8_lossy(p->string());
  }
  return key;
}

// Trims ASCII whitespace and lowercases ASCII letters, so " JPEG\n" parses as Jpeg; "jpg" is
// accepted too.
CatalogResult<ThumbnailFormat> parse_thumbnail_format(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string t = first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "jpg" || t == "jpeg") return ThumbnailFormat::Jpeg;
  if (t == "webp") return ThumbnailFormat::WebP;
  return std::unexpected(CatalogError::other("thumbnail format must be jpeg or webp"));
}

// Only range-checks: 0 and 101 to 255 are refused, and the format passes through unchecked.
CatalogResult<ThumbnailOptions> check_thumbnail_quality(ThumbnailFormat format, std::uint8_t quality) {
  if (quality < 1 || quality > 100) {
    return std::unexpected(CatalogError::other("thumbnail quality must be between 1 and 100"));
  }
  return ThumbnailOptions{format, quality};
}

}  // namespace morvane::catalog
