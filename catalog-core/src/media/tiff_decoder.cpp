// TIFF through libtiff, read from memory or an open file. Stripped, contiguous grey and RGB
// pictures of 8 or 16 bits (with an alpha channel when the file has extra
// samples) and 32-bit float RGB keep their depth; every other kind (tiles,
// palettes, YCbCr, CMYK, bilevel, separate planes) goes through libtiff's
// RGBA reader and comes out as 8-bit RGB or RGBA. Rows come out as stored:
// the orientation tag is reported, not applied. libtiff's own allocations
// are capped at the allocation limit as well.
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tiffio.h>

#include "builtin_decoders.h"
#include "morvane/catalog/media/pixel_convert.h"

namespace morvane::catalog::detail {
namespace {

// Handle that libtiff passes to every callback below. It holds the caller's input, one read
// position that mem_read advances and mem_seek sets, and the first error message libtiff reports
// while this file is open.
struct MemFile {
  const ImageInput* input;
  std::uint64_t pos = 0;
  std::string error;
};

// Reads from the shared position and advances it by the bytes actually delivered, so a short read
// moves it only that far. A negative result from read_at becomes libtiff's -1 failure. A request
// of zero or less reads nothing.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0) return 0;
  const std::int64_t got = f->input->read_at(f->pos, buf, static_cast<std::size_t>(n));
  if (got < 0) return -1;
  f->pos += static_cast<std::uint64_t>(got);
  return static_cast<tmsize_t>(got);
}
// The file is opened read-only, so any write is refused with -1.
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
// Any whence other than SEEK_CUR or SEEK_END counts from 0, as SEEK_SET does. The new position is
// returned.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  else if (whence == SEEK_END) base = f->input->size();
  f->pos = base + off;
  return f->pos;
}
// Nothing to release: MemFile only points at the input.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->input->size(); }
// Bytes in memory are handed over as they are; an open file is read in
// strips, never mapped or read whole.
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  // Returning 0 tells libtiff that no mapping exists, so it reads through mem_read instead.
  if (!f->input->in_memory()) return 0;
  *base = const_cast<std::uint8_t*>(f->input->bytes().data());
  *size = f->input->size();
  return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

// Only the first message is kept; later ones are ignored. The text is formatted into 512 bytes and
// cut off beyond that, then prefixed with the module name when there is one.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    f->error = module != nullptr && *module != '\0' ? fmt::format("{}: {}", module, buf) : std::string(buf);
  }
  return 1;
}
// Warnings are dropped and do not stop decoding.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Lets unique_ptr call TIFFClose on every return path of decode_tiff.
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// libtiff's own recorded message, when there is one, takes the place of the fallback text.
CatalogError tiff_error(const MemFile& f, std::string_view fallback) {
  return CatalogError::image(fmt::format("tiff: {}", f.error.empty() ? fallback : std::string_view(f.error)));
}

// Copies the first `channels` samples of each pixel and skips the rest of its `spp`. For example,
// spp 5 with channels 4 keeps RGBA and drops the fifth sample. With gray_to_rgb, sample 0 is
// written three times. T must match the stored sample size.
template <class T>
CatalogResult<DecodedImage> read_scanlines(TIFF* tif, MemFile& f, std::uint32_t w, std::uint32_t h,
                                           unsigned spp, unsigned channels, PixelFormat format,
                                           bool gray_to_rgb) {
  auto image = DecodedImage::create(w, h, format);
  if (!image) return image;
  const tmsize_t line_size = TIFFScanlineSize(tif);
  // Ensures a line holds at least w * spp samples, so the pixel loop never reads past `line`.
  if (line_size < static_cast<tmsize_t>(std::size_t{w} * spp * sizeof(T))) {
    return std::unexpected(tiff_error(f, "unexpected scanline size"));
  }
  // The extra element covers a line_size that is not a multiple of sizeof(T).
  std::vector<T> line(static_cast<std::size_t>(line_size) / sizeof(T) + 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are requested in order from 0, the order in which the scanline interface reads
    // compressed strips. Sample 0 is enough because the planes are contiguous.
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return std::unexpected(tiff_error(f, "read error"));
    auto* dst = reinterpret_cast<T*>(image->row(y));
    const T* src = line.data();
    for (std::uint32_t x = 0; x < w; ++x, src += spp) {
      if (gray_to_rgb) {
        *dst++ = src[0];
        *dst++ = src[0];
        *dst++ = src[0];
      } else {
        for (unsigned c = 0; c < channels; ++c) *dst++ = src[c];
      }
    }
  }
  return image;
}

// Fallback for every layout that read_scanlines does not take. libtiff converts the picture to
// packed 8-bit RGBA words written straight into an Rgba8 buffer of w * h * 4 bytes.
CatalogResult<DecodedImage> read_rgba(TIFF* tif, MemFile& f, std::uint32_t w, std::uint32_t h,
                                      std::uint16_t orientation) {
  char emsg[1024] = "";
  // Rejects layouts that the RGBA reader cannot handle and puts the reason in emsg.
  if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(CatalogError::image(fmt::format("tiff: {}", emsg)));
  auto image = DecodedImage::create(w, h, PixelFormat::Rgba8);
  if (!image) return image;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) return std::unexpected(CatalogError::image(fmt::format("tiff: {}", emsg)));
  // Asking for the file's own orientation keeps the rows as stored.
  img.req_orientation = orientation;
  static_assert(std::endian::native == std::endian::little, "packed ABGR words are RGBA bytes here");
  const int ok = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(image->bytes().data()), w, h);
  // Read before TIFFRGBAImageEnd releases img.
  const bool alpha = img.alpha != 0;
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::unexpected(tiff_error(f, "the picture cannot be decoded"));
  if (alpha) return image;
  // Without alpha, the fourth byte carries nothing, so the result is reduced to three-channel RGB.
  return to_rgb8(*image);
}

}  // namespace

CatalogResult<DecodedPicture> decode_tiff(const ImageInput& input) {
  MemFile f{&input, 0, {}};
  // The options only configure the open and are freed right after it.
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return std::unexpected(CatalogError::image("tiff: out of memory"));
  // Caps any single allocation libtiff makes at the same limit used for decoded pictures.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kImageAllocationLimit));
  // Both handlers get &f, so messages land in f.error. f is declared before tif, so it outlives
  // every call on tif.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &f);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &f, mem_read, mem_write, mem_seek,
                                                          mem_close, mem_size, mem_map, mem_unmap, opts));
  TIFFOpenOptionsFree(opts);
  if (!tif) return std::unexpected(tiff_error(f, "not a readable TIFF file"));

  // Width and height stay 0 when their tags are missing; the check below rejects that.
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  // A file without a photometric tag is treated as min-is-black grey.
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
  if (w == 0 || h == 0) return std::unexpected(CatalogError::image("tiff: the picture has no size"));

  // Tiled files and separate planes fail this test and go to the RGBA reader.
  const bool contig = planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.get());
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK && spp >= 1;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  // Placeholder error; each branch below overwrites it.
  CatalogResult<DecodedImage> image = std::unexpected(CatalogError{});
  if (contig && (gray || rgb) && sample_format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) {
    // Grey keeps a second sample as alpha; RGB keeps a fourth. For example, grey with spp 3 gives
    // 2 channels and drops the third sample, and RGB with spp 5 gives 4.
    const unsigned channels = gray ? (spp >= 2 ? 2 : 1) : (spp >= 4 ? 4 : 3);
    PixelFormat format;
    if (bps == 8) format = channels == 1 ? PixelFormat::Gray8 : channels == 2 ? PixelFormat::GrayAlpha8 : channels == 3 ? PixelFormat::Rgb8 : PixelFormat::Rgba8;
    else format = channels == 1 ? PixelFormat::Gray16 : channels == 2 ? PixelFormat::GrayAlpha16 : channels == 3 ? PixelFormat::Rgb16 : PixelFormat::Rgba16;
    image = bps == 8 ? read_scanlines<std::uint8_t>(tif.get(), f, w, h, spp, channels, format, false)
                     : read_scanlines<std::uint16_t>(tif.get(), f, w, h, spp, channels, format, false);
  } else if (contig && (gray || rgb) && sample_format == SAMPLEFORMAT_IEEEFP && bps == 32) {
    // Grey float is expanded to Rgb32F, and any grey alpha is dropped, since only sample 0 is
    // read.
    const unsigned channels = gray ? 3 : (spp >= 4 ? 4 : 3);
    image = read_scanlines<float>(tif.get(), f, w, h, spp, channels,
                                  channels == 4 ? PixelFormat::Rgba32F : PixelFormat::Rgb32F, gray);
  } else {
    // Everything else lands here, including other bit depths, signed integers, and floats that are
    // not 32 bits.
    image = read_rgba(tif.get(), f, w, h, orientation);
  }
  if (!image) return std::unexpected(image.error());
  DecodedPicture out;
  out.image = std::move(*image);
  out.full_width = w;
  out.full_height = h;
  // Orientation values outside 1 to 8 are reported as 1, top-left.
  out.orientation = orientation >= 1 && orientation <= 8 ? static_cast<std::uint8_t>(orientation) : 1;
  return out;
}

}  // namespace morvane::catalog::detail
