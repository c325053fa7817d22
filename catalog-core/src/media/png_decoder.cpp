// PNG through libpng. Palettes and low bit depths are expanded, a tRNS chunk
// becomes an alpha channel, 16-bit samples come out in native byte order.
// The layout follows the file: grey, grey + alpha, RGB, RGBA at 8 or 16 bits.
// The size in the header is checked against the allocation limit before any
// pixel row exists.
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <png.h>

#include "builtin_decoders.h"
#include "morvane/catalog/media/orientation.h"

namespace morvane::catalog::detail {
namespace {

struct PngJob {
  const ImageInput* input;
  std::uint64_t pos;
  DecodedPicture* out;
  CatalogError* error;
  bool rows_done;
  char message[256];
};

void on_error(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  const std::int64_t got = job->input->read_at(job->pos, data, length);
  if (got < 0) png_error(png, "the file cannot be read");
  if (static_cast<std::uint64_t>(got) < length) png_error(png, "unexpected end of file");
  job->pos += length;
}

bool prepare_output(PngJob& job, png_structp png, png_infop info) {
  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  PixelFormat format;
  switch (channels) {
    case 1: format = depth == 16 ? PixelFormat::Gray16 : PixelFormat::Gray8; break;
    case 2: format = depth == 16 ? PixelFormat::GrayAlpha16 : PixelFormat::GrayAlpha8; break;
    case 3: format = depth == 16 ? PixelFormat::Rgb16 : PixelFormat::Rgb8; break;
    default: format = depth == 16 ? PixelFormat::Rgba16 : PixelFormat::Rgba8; break;
  }
  auto image = DecodedImage::create(w, h, format);
  if (!image) {
    *job.error = image.error();
    return false;
  }
  if (png_get_rowbytes(png, info) != image->row_bytes()) {
    *job.error = CatalogError::image("png: unexpected row layout");
    return false;
  }
  job.out->image = std::move(*image);
  job.out->full_width = w;
  job.out->full_height = h;
  return true;
}

// eXIf may come before or after the image data: read it once both are seen.
void read_orientation(PngJob& job, png_structp png, png_infop info) {
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(png, info, &exif_len, &exif) != 0 && exif != nullptr) {
    job.out->orientation = exif_orientation({exif, exif_len});
  }
}

bool run_png(PngJob& job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
  if (png == nullptr) {
    *job.error = CatalogError::image("png: out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *job.error = CatalogError::image("png: out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    if (job.rows_done) {
      // Damage after the last row (a missing IEND, say) loses no pixel.
      read_orientation(job, png, info);
      png_destroy_read_struct(&png, &info, nullptr);
      return true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    *job.error = CatalogError::image(fmt::format("png: {}", job.message));
    return false;
  }
  png_set_read_fn(png, &job, on_read);
  // Our own limit decides; libpng's default width / height cap would refuse
  // pictures that the allocation limit allows.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  png_set_expand(png);  // palette to RGB, grey < 8 bits to 8, tRNS to alpha
  if constexpr (std::endian::native == std::endian::little) {
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);  // PNG stores big-endian
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (!prepare_output(job, png, info)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  DecodedImage& img = job.out->image;
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < img.height(); ++y) png_read_row(png, img.row(y), nullptr);
  }
  job.rows_done = true;
  png_read_end(png, info);
  read_orientation(job, png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The header's size against the allocation limit, before libpng reads on:
// a file that claims a huge picture fails here even when it is cut short.
CatalogResult<void> check_header(std::span<const std::uint8_t> b) {
  if (b.size() < 33 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return {};
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
  };
  const std::uint8_t depth = b[24], color_type = b[25];
  PixelFormat f = PixelFormat::Gray8;
  switch (color_type) {
    case 2:
    case 3: f = depth == 16 ? PixelFormat::Rgb16 : PixelFormat::Rgb8; break;
    case 4: f = depth == 16 ? PixelFormat::GrayAlpha16 : PixelFormat::GrayAlpha8; break;
    case 6: f = depth == 16 ? PixelFormat::Rgba16 : PixelFormat::Rgba8; break;
    default: f = depth == 16 ? PixelFormat::Gray16 : PixelFormat::Gray8; break;
  }
  auto ok = check_allocation_limit(be32(16), be32(20), f);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

CatalogResult<DecodedPicture> decode_png(const ImageInput& input) {
  std::uint8_t head[33];
  const std::int64_t got = input.read_at(0, head, sizeof head);
  if (got < 0) return std::unexpected(CatalogError::image("png: the file cannot be read"));
  if (auto ok = check_header({head, static_cast<std::size_t>(got)}); !ok) return std::unexpected(ok.error());
  DecodedPicture picture;
  CatalogError error;
  PngJob job{&input, 0, &picture, &error, false, {}};
  if (!run_png(job)) return std::unexpected(std::move(error));
  return picture;
}

}  // namespace morvane::catalog::detail
