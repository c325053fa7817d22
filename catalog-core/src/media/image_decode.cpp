// Choosing a built-in decoder: by the content's signature first, by the
// file name's extension only when the content says nothing (or, for
// open_image_file, by the extension alone).
#include "morvane/catalog/media/image_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "builtin_decoders.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/media/orientation.h"

namespace morvane::catalog {
namespace {

// Larger files cannot hold a picture within the allocation limit in any
// format we read; refusing them keeps a stray disk image from being loaded.
constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{1} << 30;

// Only A–Z are changed, byte by byte and independent of locale; other bytes, including non-ASCII
// ones, pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Opened without following a final link and without blocking on a FIFO.
CatalogResult<base::UniqueFd> open_picture(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // lets a FIFO open at once; image_input_of_file then refuses it as not a regular file.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err))));
  }
  return file;
}

// Drops the leading dot: "photo.JPG" gives "JPG", and a name with no extension gives an empty
// string.
std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

}  // namespace

// Case-insensitive, so "JPG" and "Jpeg" both select JPEG, unlike the byte-for-byte RAW and HEIF
// extension tests.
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

// Signatures without a built-in codec, HEIF for instance, give no codec, which lets callers fall
// back to the extension.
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

// Clamps n to the bytes left before the measured size: with size 100, offset 90 and n 32, at most
// 10 bytes are read. An offset at or past the end returns 0.
std::int64_t ImageInput::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  if (in_memory()) {
    std::memcpy(out, bytes_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::size_t got = 0;
  auto* dst = static_cast<std::uint8_t*>(out);
  while (got < n) {
    // pread is retried after EINTR and continued after short reads. Any other error returns -1
    // with errno still set.
    const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;  // the file shrank since it was measured
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

// end is clamped to the input's size, and an empty or inverted range gives an empty vector. The
// error text reads errno, which read_at leaves from the failed pread.
CatalogResult<std::vector<std::uint8_t>> ImageInput::read_range(std::uint64_t offset, std::uint64_t end) const {
  end = std::min(end, size_);
  if (offset >= end) return std::vector<std::uint8_t>{};
  try {
    // A failed allocation for a large range becomes an image error instead of escaping as an
    // exception.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(end - offset));
    const std::int64_t got = read_at(offset, out.data(), out.size());
    if (got < 0) {
      return std::unexpected(CatalogError::image(fmt::format("the file cannot be read: {}", std::strerror(errno))));
    }
    out.resize(static_cast<std::size_t>(got));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CatalogError::image("out of memory while decoding"));
  }
}

CatalogResult<DecodedPicture> decode_with_codec(std::span<const std::uint8_t> bytes, ImageCodec codec,
                                                const DecodeOptions& options) {
  // Wraps the span as in-memory input without taking ownership, so the bytes must outlive the
  // call.
  return decode_input_with_codec(ImageInput(bytes), codec, options);
}

CatalogResult<DecodedPicture> decode_input_with_codec(const ImageInput& input, ImageCodec codec,
                                                      const DecodeOptions& options) {
  // Empty input is refused before any decoder sees it.
  if (input.size() == 0) return std::unexpected(CatalogError::image("the file is empty"));
  try {
    switch (codec) {
      case ImageCodec::Jpeg: return detail::decode_jpeg(input, options);
      case ImageCodec::Png: return detail::decode_png(input);
      case ImageCodec::Gif: return detail::decode_gif(input);
      case ImageCodec::WebP: return detail::decode_webp(input);
      case ImageCodec::Bmp: return detail::decode_bmp(input);
      case ImageCodec::Tiff: return detail::decode_tiff(input);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CatalogError::image("out of memory while decoding"));
  }
  // Reached only when codec holds a value outside the listed enumerators.
  return std::unexpected(CatalogError::image("unsupported image format"));
}

CatalogResult<DecodedPicture> decode_image_bytes(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  // Only the signature is consulted here; with no extension to fall back on, an unrecognised
  // signature is an error.
  const auto codec = codec_for_format(detect_image_format(bytes));
  if (!codec) return std::unexpected(CatalogError::image("the image format could not be determined"));
  return decode_with_codec(bytes, *codec, options);
}

DecodedPicture make_upright(DecodedPicture picture) {
  const int o = picture.orientation;
  // Only values 2 to 8 transform the pixels; anything else, including 0 and 1, is set to 1 and the
  // image is left as it is.
  if (o < 2 || o > 8) {
    picture.orientation = 1;
    return picture;
  }
  picture.image = apply_orientation(std::move(picture.image), o);
  // For 5 to 8 the width and height swap, so orientation 6 with 6000 x 4000 reports 4000 x 6000.
  if (o >= 5) std::swap(picture.full_width, picture.full_height);
  picture.orientation = 1;
  return picture;
}

CatalogResult<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path) {
  auto file = open_picture(path);
  if (!file) return std::unexpected(file.error());
  auto input = image_input_of_file(file->get(), path);
  if (!input) return std::unexpected(input.error());
  // Reads the whole file into memory; image_input_of_file has already capped its size.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(input->size()));
  const std::int64_t got = input->read_at(0, data.data(), data.size());
  if (got < 0) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err))));
  }
  data.resize(static_cast<std::size_t>(got));  // the file shrank while we read it
  return data;
}

CatalogResult<ImageInput> image_input_of_file(int fd, const std::filesystem::path& shown) {
  // fstat is run on the already-open descriptor, so the checks apply to the very file that gets
  // read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return std::unexpected(CatalogError::io(err, fmt::format("{}: {}", shown.string(), std::strerror(err))));
  }
  // FIFOs, devices and directories are refused with EINVAL.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CatalogError::io(EINVAL, fmt::format("{}: not a regular file", shown.string())));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    return std::unexpected(CatalogError::image(
        fmt::format("{} is too large to decode ({} bytes)", shown.string(), static_cast<std::uint64_t>(st.st_size))));
  }
  // The returned input reads through fd without keeping it open, so it must not outlive the
  // descriptor; callers here keep their UniqueFd alive throughout the decode.
  return ImageInput::file(fd, static_cast<std::uint64_t>(st.st_size));
}

SniffedFormat sniff_input_format(const ImageInput& input) {
  if (input.in_memory()) return detect_image_format(input.bytes());
  std::uint8_t head[32];
  // Takes at most the first 32 bytes, fewer for a shorter file; an empty file or a read error
  // gives Unrecognised.
  const std::int64_t got = input.read_at(0, head, sizeof head);
  if (got <= 0) return SniffedFormat::Unrecognised;
  return detect_image_format({head, static_cast<std::size_t>(got)});
}

CatalogResult<DecodedPicture> decode_image_input(const ImageInput& input, std::string_view extension,
                                                 const DecodeOptions& options) {
  // The signature outranks the extension: a PNG named .jpg decodes as PNG. The extension is
  // consulted only when the signature maps to no built-in codec.
  auto codec = codec_for_format(sniff_input_format(input));
  if (!codec) codec = codec_for_extension(extension);
  if (!codec) return std::unexpected(CatalogError::image("the image format could not be determined"));
  return decode_input_with_codec(input, *codec, options);
}

CatalogResult<DecodedPicture> decode_image_path(const std::filesystem::path& path, const DecodeOptions& options) {
  auto file = open_picture(path);
  if (!file) return std::unexpected(file.error());
  auto input = image_input_of_file(file->get(), path);
  if (!input) return std::unexpected(input.error());
  return decode_image_input(*input, extension_of(path), options);
}

CatalogResult<DecodedImage> open_image_file(const std::filesystem::path& path) {
  // The extension alone picks the decoder here, so a PNG named .jpg goes to the JPEG decoder. The
  // result drops everything but the pixels, including the full size and orientation.
  const auto codec = codec_for_extension(extension_of(path));
  if (!codec) return std::unexpected(CatalogError::image("unsupported image format"));
  auto file = open_picture(path);
  if (!file) return std::unexpected(file.error());
  auto input = image_input_of_file(file->get(), path);
  if (!input) return std::unexpected(input.error());
  auto picture = decode_input_with_codec(*input, *codec);
  if (!picture) return std::unexpected(picture.error());
  return std::move(picture->image);
}

}  // namespace morvane::catalog
