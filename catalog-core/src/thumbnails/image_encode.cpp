// Cached-image writer: scale first (so the colour step and the encoder see
// at most the kind's size), flatten to RGB8, encode, write in one go.
#include "morvane/catalog/thumbnails/image_encode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>
#include <webp/encode.h>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/media/pixel_convert.h"

namespace morvane::catalog {

// The target comes from fit_within with the kind's side limit from cache_image_max_side: 384 for
// thumbnails, 1600 for previews, 512 for pivots.
ImageSize cache_image_size(std::uint32_t full_width, std::uint32_t full_height, CacheImageKind kind) {
  return fit_within(full_width, full_height, cache_image_max_side(kind));
}

namespace {

CatalogError io_error(const std::filesystem::path& path, int err) {
  return CatalogError::io(err, fmt::format("{}: {}", path.string(), std::strerror(err)));
}

// Creates or truncates the file with mode 0644 and writes every byte. It checks close too, so an
// error that only shows up on close is still returned with the path.
CatalogResult<void> write_whole(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(io_error(path, errno));
  if (auto written = base::write_all(fd.get(), std::span<const std::uint8_t>(data, size)); !written) {
    return std::unexpected(io_error(path, written.error()));
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(io_error(path, closed.error()));
  return {};
}

// ---- JPEG: libjpeg with an 8 KiB destination buffer that drains into a
// file descriptor or a vector.

constexpr std::size_t kJpegBuffer = 8192;

// pub must stay the first member, because libjpeg hands back cinfo->dest as a jpeg_destination_mgr
// pointer and the callbacks cast it to JpegSink. An fd of -1 sends output to memory, which must
// then point at a vector; write_errno keeps the errno of a failed file write.
struct JpegSink {
  jpeg_destination_mgr pub;
  int fd = -1;                          // the file, or -1 for memory
  std::vector<std::uint8_t>* memory = nullptr;
  int write_errno = 0;
  JOCTET buffer[kJpegBuffer];
};

// Appends the first n buffer bytes to the vector or writes them all to fd. Only the file path can
// fail, and it records its errno for jpeg_encode.
bool drain(JpegSink* sink, std::size_t n) {
  if (sink->fd < 0) {
    sink->memory->insert(sink->memory->end(), sink->buffer, sink->buffer + n);
    return true;
  }
  auto written = base::write_all(sink->fd, std::span<const std::uint8_t>(sink->buffer, n));
  if (!written) sink->write_errno = written.error();
  return written.has_value();
}

// Called by jpeg_start_compress; offers the whole buffer to libjpeg.
void sink_init(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->pub.next_output_byte = sink->buffer;
  sink->pub.free_in_buffer = kJpegBuffer;
}

// Called when libjpeg has filled the buffer. The whole buffer is drained regardless of
// free_in_buffer, then offered again. A write failure raises JERR_FILE_WRITE, which ends in
// on_jpeg_error's longjmp.
boolean sink_empty(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  if (!drain(sink, kJpegBuffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  sink->pub.next_output_byte = sink->buffer;
  sink->pub.free_in_buffer = kJpegBuffer;
  return TRUE;
}

void sink_term(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  // Only the used part is written: with 3000 bytes free, 8192 - 3000 = 5192 bytes go out.
  if (!drain(sink, kJpegBuffer - sink->pub.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// pub must stay first so on_jpeg_error can cast cinfo->err back to JpegErrors; message holds the
// formatted text until run_jpeg_encode copies it out.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return, so after formatting the message this jumps back to the
// setjmp in run_jpeg_encode.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Plain data only in this frame, so the longjmp skips no destructor.
bool run_jpeg_encode(const DecodedImage& rgb, int quality, JpegSink& sink, char* message) {
  jpeg_compress_struct cinfo;
  JpegErrors err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  err.message[0] = '\0';
  // setjmp returns nonzero only when on_jpeg_error jumps here. The compressor is then destroyed to
  // free libjpeg's memory, and the message is copied, bounded by JMSG_LENGTH_MAX.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  sink.pub.init_destination = sink_init;
  sink.pub.empty_output_buffer = sink_empty;
  sink.pub.term_destination = sink_term;
  cinfo.dest = &sink.pub;
  cinfo.image_width = rgb.width();
  cinfo.image_height = rgb.height();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE forces baseline-compatible quantisation tables, capping each entry at 255.
  jpeg_set_quality(&cinfo, quality, TRUE);  // baseline tables
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's API takes non-const row pointers, hence the const_cast; rows are fed one per call.
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(rgb.row(cinfo.next_scanline))};
    jpeg_write_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Clamps to libjpeg's 1 to 100 range: 0 becomes 1 and 150 becomes 100.
int jpeg_quality(std::uint8_t q) { return q == 0 ? 1 : (q > 100 ? 100 : q); }

CatalogResult<void> jpeg_encode(const DecodedImage& rgb, std::uint8_t quality, JpegSink& sink) {
  if (rgb.empty()) return std::unexpected(CatalogError::image("jpeg: the picture is empty"));
  char message[JMSG_LENGTH_MAX];
  if (!run_jpeg_encode(rgb, jpeg_quality(quality), sink, message)) {
    // A failed write surfaces from libjpeg only as a generic file-write error, so the saved errno
    // gives the more specific message.
    if (sink.write_errno != 0) {
      return std::unexpected(CatalogError::image(fmt::format("jpeg: {}", std::strerror(sink.write_errno))));
    }
    return std::unexpected(CatalogError::image(fmt::format("jpeg: {}", message)));
  }
  return {};
}

// ---- WebP.

CatalogResult<std::vector<std::uint8_t>> webp_encode(const DecodedImage& rgb, std::uint8_t quality) {
  // Once set up, the picture is freed and the writer cleared on every path, and error_code is read
  // before freeing. quality is passed through as is, so a value above 100, such as 200, is
  // rejected by WebPValidateConfig.
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(CatalogError::image("webp: library version mismatch"));
  config.lossless = 0;
  config.alpha_compression = 1;
  config.quality = static_cast<float>(quality);
  if (!WebPValidateConfig(&config)) return std::unexpected(CatalogError::image("webp: invalid configuration"));
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(CatalogError::image("webp: library version mismatch"));
  picture.use_argb = 1;
  picture.width = static_cast<int>(rgb.width());
  picture.height = static_cast<int>(rgb.height());
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool imported =
      WebPPictureImportRGB(&picture, rgb.bytes().data(), static_cast<int>(rgb.row_bytes())) != 0;
  const bool encoded = imported && WebPEncode(&config, &picture) != 0;
  const int code = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return std::unexpected(CatalogError::image(
        imported ? fmt::format("webp: encoding failed (error {})", code) : "webp: out of memory"));
  }
  std::vector<std::uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

// Scaled (when needed) and flattened pixels for the encoders.
DecodedImage prepare_pixels(const DecodedImage& image, ImageSize target) {
  // At the same size the image is only flattened to RGB8. Otherwise it is first resized with the
  // Triangle filter, so the colour conversion handles target-sized pixels, and an already-RGB8
  // result is cloned instead of flattened.
  if (target.width == image.width() && target.height == image.height()) {
    return flatten_to_rgb8(image);
  }
  const DecodedImage scaled = resize_image(image, target.width, target.height, ResampleFilter::Triangle);
  if (scaled.format() == PixelFormat::Rgb8) return scaled.clone();
  return flatten_to_rgb8(scaled);
}

}  // namespace

// Rejects anything but Rgb8, since no flattening happens here. The sink, which holds an 8 KiB
// buffer, is allocated on the heap and writes into out.
CatalogResult<std::vector<std::uint8_t>> encode_rgb8_jpeg(const DecodedImage& rgb8, std::uint8_t quality) {
  if (rgb8.format() != PixelFormat::Rgb8) return std::unexpected(CatalogError::image("jpeg: expected 8-bit RGB"));
  std::vector<std::uint8_t> out;
  auto sink = std::make_unique<JpegSink>();
  sink->memory = &out;
  if (auto ok = jpeg_encode(rgb8, quality, *sink); !ok) return std::unexpected(ok.error());
  return out;
}

// WebP is encoded into memory and then written with write_whole, while JPEG streams through the
// sink straight into the opened file. A close failure is reported only when encoding succeeded, so
// an encoder error keeps priority. An allocation failure anywhere inside becomes an image error
// rather than escaping.
CatalogResult<void> encode_cache_image(const DecodedImage& image, ImageSize target, ThumbnailFormat format,
                                       std::uint8_t quality, const std::filesystem::path& output) {
  try {
    if (image.empty() || target.width == 0 || target.height == 0) {
      return std::unexpected(CatalogError::image("the picture is empty"));
    }
    const DecodedImage rgb = prepare_pixels(image, target);
    if (format == ThumbnailFormat::WebP) {
      auto bytes = webp_encode(rgb, quality);
      if (!bytes) return std::unexpected(bytes.error());
      return write_whole(output, bytes->data(), bytes->size());
    }
    base::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(io_error(output, errno));
    auto sink = std::make_unique<JpegSink>();
    sink->fd = fd.get();
    auto ok = jpeg_encode(rgb, quality, *sink);
    if (auto closed = fd.close(); !closed && ok) {
      return std::unexpected(CatalogError::image(fmt::format("jpeg: {}", std::strerror(closed.error()))));
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CatalogError::image("out of memory while writing the picture"));
  }
}

// Despite the name, writes whichever format is passed, at the kind's size from cache_image_size.
CatalogResult<void> encode_webp(const DecodedImage& image, CacheImageKind kind, ThumbnailFormat format,
                                std::uint8_t quality, const std::filesystem::path& output) {
  return encode_cache_image(image, cache_image_size(image.width(), image.height(), kind), format, quality, output);
}

}  // namespace morvane::catalog
