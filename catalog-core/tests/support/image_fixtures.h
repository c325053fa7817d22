// Small picture files made in the tests with the real codec libraries
// (libjpeg, libpng, giflib, libwebp, libtiff) or by hand (BMP, EXIF), so
// every decoder test states its input in a few lines.
#pragma once

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::catalog::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Packed samples of w x h pixels with `channels` channels, from f(x, y, c).
inline Bytes make_pixels(unsigned w, unsigned h, unsigned channels,
                         const std::function<std::uint8_t(unsigned, unsigned, unsigned)>& f) {
  Bytes px(std::size_t{w} * h * channels);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels; ++c) px[(std::size_t{y} * w + x) * channels + c] = f(x, y, c);
  return px;
}

// A little-endian TIFF block with one IFD0 entry: Orientation = value.
inline Bytes exif_block(std::uint16_t orientation, bool with_header = true) {
  Bytes b;
  if (with_header) b = {'E', 'x', 'i', 'f', 0, 0};
  const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD at 8
                               1, 0,                          // one entry
                               0x12, 0x01, 3, 0, 1, 0, 0, 0,  // tag 274, SHORT, count 1
                               static_cast<std::uint8_t>(orientation), 0, 0, 0,
                               0, 0, 0, 0};  // no next IFD
  b.insert(b.end(), std::begin(tiff), std::end(tiff));
  return b;
}

// Baseline JPEG of 8-bit RGB (channels 3) or grey (channels 1) pixels.
inline Bytes jpeg_bytes(unsigned w, unsigned h, unsigned channels, const Bytes& px, int quality = 92,
                        int orientation = 0) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = static_cast<int>(channels);
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (orientation != 0) {
    const Bytes exif = exif_block(static_cast<std::uint16_t>(orientation));
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPLE*>(px.data() + std::size_t{c.next_scanline} * w * channels);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// A CMYK JPEG of the given samples, stored as given (libjpeg adds the Adobe
// marker, so readers take them as inverted inks, the way Photoshop writes).
inline Bytes jpeg_cmyk_bytes(unsigned w, unsigned h, const Bytes& cmyk) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPLE*>(cmyk.data() + std::size_t{c.next_scanline} * w * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

inline void png_write_vec(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void png_flush_none(png_structp) {}

// PNG of the given colour type (PNG_COLOR_TYPE_*) and depth (8 or 16; 16-bit
// samples given big-endian in px, as PNG stores them).
inline Bytes png_bytes(unsigned w, unsigned h, int color_type, int depth, const Bytes& px,
                       const Bytes& exif = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png writer failed");
  png_set_write_fn(png, &out, png_write_vec, png_flush_none);
  png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!exif.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
  png_write_info(png, info);
  const std::size_t row = png_get_rowbytes(png, info);
  for (unsigned y = 0; y < h; ++y) png_write_row(png, px.data() + y * row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG signature and a valid IHDR claiming w x h RGBA, then nothing.
inline Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(w);
  be32(h);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  be32(crc32_of(b.data() + 12, 17));
  return b;
}

inline int gif_write_vec(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// An animated GIF: one frame per index buffer (w x h palette indices), the
// palette as RGB triples (a power of two entries), index `transparent`
// transparent when >= 0.
inline Bytes gif_bytes(unsigned w, unsigned h, const Bytes& palette, const std::vector<Bytes>& frames,
                       int transparent = -1) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_vec, &err);
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(palette.size() / 3),
                                         reinterpret_cast<const GifColorType*>(palette.data()));
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 8, 0, map);
  for (const Bytes& frame : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = 10;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    for (unsigned y = 0; y < h; ++y) {
      EGifPutLine(gif, const_cast<GifPixelType*>(frame.data() + std::size_t{y} * w), static_cast<int>(w));
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Lossless RGBA WebP (exact pixels), optionally with an EXIF chunk.
inline Bytes webp_rgba_lossless(unsigned w, unsigned h, const Bytes& rgba, const Bytes& exif = {}) {
  std::uint8_t* mem = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h),
                                               static_cast<int>(w * 4), &mem);
  Bytes out(mem, mem + n);
  WebPFree(mem);
  if (exif.empty()) return out;
  WebPMux* mux = WebPMuxNew();
  WebPData image{out.data(), out.size()};
  WebPMuxSetImage(mux, &image, 1);
  WebPData chunk{exif.data(), exif.size()};
  WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
  WebPData assembled;
  WebPMuxAssemble(mux, &assembled);
  Bytes with(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with;
}

// A 24-bit bottom-up BMP of RGB pixels (rows given top first).
inline Bytes bmp24_bottom_up(unsigned w, unsigned h, const Bytes& rgb) {
  const unsigned stride = (w * 3 + 3) & ~3u;
  const std::uint32_t data = 54, size = data + stride * h;
  Bytes b(size, 0);
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, size);
  le32(10, data);
  le32(14, 40);
  le32(18, w);
  le32(22, h);
  b[26] = 1;
  b[28] = 24;
  le32(34, stride * h);
  for (unsigned y = 0; y < h; ++y) {
    std::uint8_t* row = b.data() + data + std::size_t{h - 1 - y} * stride;
    for (unsigned x = 0; x < w; ++x) {
      const std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      row[3 * x] = p[2];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[0];
    }
  }
  return b;
}

// A 16-bit RGB TIFF (native samples) with an orientation tag, written by libtiff.
inline void tiff16_file(const std::filesystem::path& p, unsigned w, unsigned h, const std::vector<std::uint16_t>& rgb,
                        std::uint16_t orientation = 1) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (t == nullptr) throw std::runtime_error("cannot write tiff");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  for (unsigned y = 0; y < h; ++y) {
    TIFFWriteScanline(t, const_cast<std::uint16_t*>(rgb.data() + std::size_t{y} * w * 3), y, 0);
  }
  TIFFClose(t);
}

}  // namespace morvane::catalog::fixtures
