// JPEG through libjpeg-turbo. Grey stays grey, YCbCr / RGB become RGB, CMYK
// and YCCK are laid into RGB. A scan
// cut short is padded by the library (a warning, not an error), as viewers
// show such files. libjpeg's own working memory is capped at the allocation
// limit too, so a progressive file cannot make it allocate without bound.
//
// A pivot decode (DecodeOptions::upright_within) of a larger picture hands
// each decoded row to a RowResampler instead of a full-size image: the same
// full-scale decode and the same samples, without the full-size picture and
// its turned copy in memory.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>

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

// An open file as libjpeg's input, read a piece at a time. The source and
// its buffer live in libjpeg's permanent pool, so they go with the
// decompressor whichever way it ends.
constexpr std::size_t kFileReadBytes = 65536;
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

struct FileSource {
  jpeg_source_mgr pub;
  const ImageInput* input;
  std::uint64_t offset;
  JOCTET* buffer;
};

void init_file_source(j_decompress_ptr) {}
void term_file_source(j_decompress_ptr) {}

// A file that ends early ends in an EOI marker, as with bytes in memory.
boolean fill_from_file(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  const std::int64_t got = src->input->read_at(src->offset, src->buffer, kFileReadBytes);
  if (got < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (got <= 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kFakeEoi;
    src->pub.bytes_in_buffer = sizeof kFakeEoi;
    return TRUE;
  }
  src->offset += static_cast<std::uint64_t>(got);
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

// Skipped segments are never read.
void skip_in_file(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  if (count <= 0) return;
  const auto n = static_cast<std::size_t>(count);
  if (n <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    return;
  }
  src->offset += n - src->pub.bytes_in_buffer;
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = 0;
}

void use_file_source(jpeg_decompress_struct& cinfo, const ImageInput& input) {
  const auto pool = reinterpret_cast<j_common_ptr>(&cinfo);
  auto* src = static_cast<FileSource*>((*cinfo.mem->alloc_small)(pool, JPOOL_PERMANENT, sizeof(FileSource)));
  src->buffer = static_cast<JOCTET*>((*cinfo.mem->alloc_small)(pool, JPOOL_PERMANENT, kFileReadBytes));
  src->input = &input;
  src->offset = 0;
  src->pub.init_source = init_file_source;
  src->pub.fill_input_buffer = fill_from_file;
  src->pub.skip_input_data = skip_in_file;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = term_file_source;
  src->pub.next_input_byte = nullptr;
  src->pub.bytes_in_buffer = 0;
  cinfo.src = &src->pub;
}

// Everything the setjmp frame touches is plain data or lives in the caller's
// frame, so a longjmp out of libjpeg skips no destructor.
struct JpegJob {
  const ImageInput* input;
  std::uint32_t cover_max_side;
  std::uint32_t upright_within;
  DecodedPicture* out;
  CatalogError* error;
  std::optional<RowResampler>* resampler;  // engaged when the rows go to it
};

std::uint8_t stated_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      return exif_orientation({m->data, m->data_length});
    }
  }
  return 1;
}

// Rows go to a resampler when a pivot is asked for and the upright picture
// is larger than it. Never throws: running out of memory is an error.
bool start_resampler(JpegJob& job, const jpeg_decompress_struct& cinfo, PixelFormat format) {
  const std::uint8_t orientation = job.out->orientation;
  const bool turned = orientation >= 5 && orientation <= 8;
  const std::uint32_t upright_w = turned ? cinfo.image_height : cinfo.image_width;
  const std::uint32_t upright_h = turned ? cinfo.image_width : cinfo.image_height;
  const ImageSize target = fit_within(upright_w, upright_h, job.upright_within);
  if (target.width == upright_w && target.height == upright_h) return true;
  try {
    job.resampler->emplace(cinfo.image_width, cinfo.image_height, format, orientation, target,
                           ResampleFilter::Triangle);
  } catch (const std::bad_alloc&) {
    *job.error = CatalogError::image("out of memory while decoding");
    return false;
  }
  job.out->full_width = upright_w;
  job.out->full_height = upright_h;
  job.out->orientation = 1;
  return true;
}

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
  job.out->orientation = stated_orientation(cinfo);
  if (job.upright_within != 0 && job.cover_max_side == 0) {
    if (!start_resampler(job, cinfo, format)) return false;
    if (job.resampler->has_value()) return true;
  }
  auto image = DecodedImage::create(cinfo.output_width, cinfo.output_height, format);
  if (!image) {
    *job.error = image.error();
    return false;
  }
  job.out->image = std::move(*image);
  job.out->full_width = cinfo.image_width;
  job.out->full_height = cinfo.image_height;
  return true;
}

// Adobe's writers store the inks inverted (R = C K / 255); files without the
// Adobe marker store them plainly (R = (255 - C)(255 - K) / 255).
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* dst, std::uint32_t width, bool inverted) {
  const unsigned flip = inverted ? 0 : 255;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = cmyk + 4 * x;
    const unsigned k = p[3] ^ flip;
    dst[3 * x] = static_cast<std::uint8_t>((p[0] ^ flip) * k / 255);
    dst[3 * x + 1] = static_cast<std::uint8_t>((p[1] ^ flip) * k / 255);
    dst[3 * x + 2] = static_cast<std::uint8_t>((p[2] ^ flip) * k / 255);
  }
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
  if (job.input->in_memory()) {
    const auto bytes = job.input->bytes();
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  } else {
    use_file_source(cinfo, *job.input);
  }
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
  if (job.resampler->has_value()) {
    // Rows in the decoder's own batches, each handed on at once.
    RowResampler& resampler = **job.resampler;
    const auto pool = reinterpret_cast<j_common_ptr>(&cinfo);
    const JDIMENSION batch = static_cast<JDIMENSION>(std::max(cinfo.rec_outbuf_height, 1));
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(pool, JPOOL_IMAGE,
                                                 cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components),
                                                 batch);
    JSAMPROW rgb = cmyk ? (*cinfo.mem->alloc_sarray)(pool, JPOOL_IMAGE, cinfo.output_width * 3, 1)[0] : nullptr;
    while (cinfo.output_scanline < cinfo.output_height) {
      // Straight into the resampler's own row when it can take it there.
      JSAMPROW slot = cmyk ? nullptr : resampler.next_row_slot();
      if (slot != nullptr) {
        if (jpeg_read_scanlines(&cinfo, &slot, 1) == 0) break;
        resampler.push_row(slot);
        continue;
      }
      const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, batch);
      if (got == 0) break;
      for (JDIMENSION i = 0; i < got; ++i) {
        if (cmyk) {
          cmyk_row_to_rgb(rows[i], rgb, cinfo.output_width, cinfo.saw_Adobe_marker);
          resampler.push_row(rgb);
        } else {
          resampler.push_row(rows[i]);
        }
      }
    }
  } else if (cmyk) {
    // One CMYK row at a time, laid into RGB.
    auto* cmyk_row = static_cast<std::uint8_t*>(
        (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, cinfo.output_width * 4));
    while (cinfo.output_scanline < cinfo.output_height) {
      std::uint8_t* dst = img.row(cinfo.output_scanline);
      JSAMPROW rows[1] = {cmyk_row};
      jpeg_read_scanlines(&cinfo, rows, 1);
      cmyk_row_to_rgb(cmyk_row, dst, cinfo.output_width, cinfo.saw_Adobe_marker);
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

CatalogResult<DecodedPicture> decode_jpeg(const ImageInput& input, const DecodeOptions& options) {
  DecodedPicture picture;
  CatalogError error;
  std::optional<RowResampler> resampler;
  JpegJob job{&input, options.cover_max_side, options.upright_within, &picture, &error, &resampler};
  if (!run_jpeg(job)) return std::unexpected(std::move(error));
  if (resampler) picture.image = resampler->finish();
  return picture;
}

}  // namespace morvane::catalog::detail
