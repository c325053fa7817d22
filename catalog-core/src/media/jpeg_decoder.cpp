// JPEG through libjpeg-turbo. Grey stays grey, YCbCr / RGB become RGB, CMYK
// and YCCK are laid into RGB. A scan
// cut short is padded by the library (a warning, not an error), as viewers
// show such files. libjpeg's own working memory is capped at the allocation
// limit too, so a progressive file cannot make it allocate without bound.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <jpeglib.h>

#include "builtin_decoders.h"
#include "morvane/catalog/media/orientation.h"
#include "morvane/catalog/media/resample.h"

namespace morvane::catalog::detail {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings are not shown

// Scale num/8 with num in {1, 2, 4}, else 8/8: the smallest whose output
// still covers the target size.
unsigned choose_scale(std::uint32_t w, std::uint32_t h, std::uint32_t cover) {
  if (cover == 0) return 8;
  const ImageSize target = fit_within(w, h, cover);
  for (unsigned num : {1u, 2u, 4u}) {
    const std::uint64_t sw = (std::uint64_t{w} * num + 7) / 8, sh = (std::uint64_t{h} * num + 7) / 8;
    if (sw >= target.width && sh >= target.height) return num;
  }
  return 8;
}

// Everything the setjmp frame touches is plain data or lives in the caller's
// frame, so a longjmp out of libjpeg skips no destructor.
struct JpegJob {
  std::span<const std::uint8_t> bytes;
  std::uint32_t cover_max_side;
  DecodedPicture* out;
  CatalogError* error;
};

// Called between header and decompression; C++ objects live only inside it.
bool prepare_output(JpegJob& job, jpeg_decompress_struct& cinfo, PixelFormat format) {
  // The limit is judged on the full size, whatever scale is decoded.
  if (auto ok = check_allocation_limit(cinfo.image_width, cinfo.image_height, format); !ok) {
    *job.error = ok.error();
    return false;
  }
  cinfo.scale_num = choose_scale(cinfo.image_width, cinfo.image_height, job.cover_max_side);
  cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&cinfo);
  auto image = DecodedImage::create(cinfo.output_width, cinfo.output_height, format);
  if (!image) {
    *job.error = image.error();
    return false;
  }
  job.out->image = std::move(*image);
  job.out->full_width = cinfo.image_width;
  job.out->full_height = cinfo.image_height;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job.out->orientation = exif_orientation({m->data, m->data_length});
      break;
    }
  }
  return true;
}

void set_failure(JpegJob& job, const char* message) {
  *job.error = CatalogError::image(fmt::format("jpeg: {}", message));
}

bool run_jpeg(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    set_failure(job, err.message);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kImageAllocationLimit);
  jpeg_mem_src(&cinfo, job.bytes.data(), static_cast<unsigned long>(job.bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_RGB);
  cinfo.dct_method = JDCT_ISLOW;
  if (!prepare_output(job, cinfo, gray ? PixelFormat::Gray8 : PixelFormat::Rgb8)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  jpeg_start_decompress(&cinfo);
  DecodedImage& img = job.out->image;
  if (cmyk) {
    // One CMYK row at a time, laid into RGB. Adobe's writers store the inks
    // inverted (R = C K / 255); files without the Adobe marker store them
    // plainly (R = (255 - C)(255 - K) / 255).
    const bool inverted = cinfo.saw_Adobe_marker;
    auto* cmyk_row = static_cast<std::uint8_t*>(
        (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, cinfo.output_width * 4));
    while (cinfo.output_scanline < cinfo.output_height) {
      std::uint8_t* dst = img.row(cinfo.output_scanline);
      JSAMPROW rows[1] = {cmyk_row};
      jpeg_read_scanlines(&cinfo, rows, 1);
      const unsigned flip = inverted ? 0 : 255;
      for (std::uint32_t x = 0; x < cinfo.output_width; ++x) {
        const std::uint8_t* p = cmyk_row + 4 * x;
        const unsigned k = p[3] ^ flip;
        dst[3 * x] = static_cast<std::uint8_t>((p[0] ^ flip) * k / 255);
        dst[3 * x + 1] = static_cast<std::uint8_t>((p[1] ^ flip) * k / 255);
        dst[3 * x + 2] = static_cast<std::uint8_t>((p[2] ^ flip) * k / 255);
      }
    }
  } else {
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[1] = {img.row(cinfo.output_scanline)};
      jpeg_read_scanlines(&cinfo, rows, 1);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

CatalogResult<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  DecodedPicture picture;
  CatalogError error;
  JpegJob job{bytes, options.cover_max_side, &picture, &error};
  if (!run_jpeg(job)) return std::unexpected(std::move(error));
  return picture;
}

}  // namespace morvane::catalog::detail
