// Choosing a built-in decoder: by the content's signature first, by the
// file name's extension only when the content says nothing (or, for
// open_image_file, by the extension alone).
#include "morvane/catalog/media/image_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "builtin_decoders.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/media/orientation.h"

namespace morvane::catalog {
namespace {

// Larger files cannot hold a picture within the allocation limit in any
// format we read; refusing them keeps a stray disk image from being loaded.
constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{1} << 30;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<ImageCodec> codec_for_extension(std::string_view extension) {
  const std::string e = lower_ascii(extension);
  if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return ImageCodec::Jpeg;
  if (e == "png") return ImageCodec::Png;
  if (e == "gif") return ImageCodec::Gif;
  if (e == "webp") return ImageCodec::WebP;
  if (e == "bmp") return ImageCodec::Bmp;
  if (e == "tif" || e == "tiff") return ImageCodec::Tiff;
  return std::nullopt;
}

std::optional<ImageCodec> codec_for_format(SniffedFormat format) {
  switch (format) {
    case SniffedFormat::Jpeg: return ImageCodec::Jpeg;
    case SniffedFormat::Png: return ImageCodec::Png;
    case SniffedFormat::Gif: return ImageCodec::Gif;
    case SniffedFormat::WebP: return ImageCodec::WebP;
    case SniffedFormat::Bmp: return ImageCodec::Bmp;
    case SniffedFormat::Tiff: return ImageCodec::Tiff;
    default: return std::nullopt;
  }
}

CatalogResult<DecodedPicture> decode_with_codec(std::span<const std::uint8_t> bytes, ImageCodec codec,
                                                const DecodeOptions& options) {
  if (bytes.empty()) return std::unexpected(CatalogError::image("the file is empty"));
  try {
    switch (codec) {
      case ImageCodec::Jpeg: return detail::decode_jpeg(bytes, options);
      case ImageCodec::Png: return detail::decode_png(bytes);
      case ImageCodec::Gif: return detail::decode_gif(bytes);
      case ImageCodec::WebP: return detail::decode_webp(bytes);
      case ImageCodec::Bmp: return detail::decode_bmp(bytes);
      case ImageCodec::Tiff: return detail::decode_tiff(bytes);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CatalogError::image("out of memory while decoding"));
  }
  return std::unexpected(CatalogError::image("unsupported image format"));
}

CatalogResult<DecodedPicture> decode_image_bytes(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  const auto codec = codec_for_format(detect_image_format(bytes));
  if (!codec) return std::unexpected(CatalogError::image("the image format could not be determined"));
  return decode_with_codec(bytes, *codec, options);
}

DecodedPicture make_upright(DecodedPicture picture) {
  const int o = picture.orientation;
  if (o < 2 || o > 8) {
    picture.orientation = 1;
    return picture;
  }
  picture.image = apply_orientation(std::move(picture.image), o);
  if (o >= 5) std::swap(picture.full_width, picture.full_height);
  picture.orientation = 1;
  return picture;
}

CatalogResult<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CatalogError::io(EINVAL, fmt::format("{}: not a regular file", path.string())));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    return std::unexpected(CatalogError::image(
        fmt::format("{} is too large to decode ({} bytes)", path.string(), static_cast<std::uint64_t>(st.st_size))));
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err))));
    }
    if (n == 0) break;  // the file shrank while we read it
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

CatalogResult<DecodedPicture> decode_image_path(const std::filesystem::path& path, const DecodeOptions& options) {
  auto bytes = read_image_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto codec = codec_for_format(detect_image_format(*bytes));
  if (!codec) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    codec = codec_for_extension(ext);
  }
  if (!codec) return std::unexpected(CatalogError::image("the image format could not be determined"));
  return decode_with_codec(*bytes, *codec, options);
}

CatalogResult<DecodedImage> open_image_file(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  const auto codec = codec_for_extension(ext);
  if (!codec) return std::unexpected(CatalogError::image("unsupported image format"));
  auto bytes = read_image_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = decode_with_codec(*bytes, *codec);
  if (!picture) return std::unexpected(picture.error());
  return std::move(picture->image);
}

}  // namespace morvane::catalog
