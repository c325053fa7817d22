// Small pictures for the fingerprint tests: the PDQ regression JPEGs decoded
// at full size, and simple generated pictures.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::catalog::testing {

// Rows are packed with no padding, 3 bytes per pixel, top row first. at() does no bounds check,
// and it widens y before multiplying so large pictures do not overflow 32 bits.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    return rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x);
  }
};

inline std::string pdq_testdata(const std::string& name) {
  return std::string(MORVANE_TEST_DATA_DIR) + "/pdq/" + name;
}

// The caller must already have created d and set its source, and it destroys d afterwards. Asking
// for JCS_RGB makes greyscale and YCbCr JPEGs come out as three channels. The output size is only
// known once decompression has started.
inline RgbPicture read_jpeg_rgb(jpeg_decompress_struct& d) {
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  RgbPicture pic{d.output_width, d.output_height, {}};
  pic.rgb.resize(static_cast<std::size_t>(pic.width) * pic.height * 3);
  while (d.output_scanline < d.output_height) {
    // Each scanline goes straight to its row's offset in the packed buffer, one row per call.
    JSAMPROW row = pic.rgb.data() + static_cast<std::size_t>(d.output_scanline) * pic.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  return pic;
}

// Throws only if the file cannot be opened. Errors from libjpeg go to its standard error manager,
// which ends the process instead of throwing.
inline RgbPicture decode_jpeg(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  jpeg_decompress_struct d{};
  jpeg_error_mgr jerr{};
  d.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  RgbPicture pic = read_jpeg_rgb(d);
  // The decompressor is destroyed before the file it reads from is closed.
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return pic;
}

inline RgbPicture uniform_picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                  std::uint8_t b) {
  RgbPicture pic{w, h, {}};
  pic.rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) pic.rgb.insert(pic.rgb.end(), {r, g, b});
  return pic;
}

// Box-averaged reduction by an integer factor: a plain resized near-copy.
inline RgbPicture shrink(const RgbPicture& src, std::uint32_t factor) {
  // The output size is rounded down. A 1001-wide source at factor 2 gives width 500, and the last
  // column is dropped.
  RgbPicture out{src.width / factor, src.height / factor, {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (std::uint32_t dy = 0; dy < factor; ++dy)
          for (std::uint32_t dx = 0; dx < factor; ++dx)
            sum += src.rgb[3 * ((static_cast<std::size_t>(y) * factor + dy) * src.width + x * factor + dx) + c];
        // Each output sample is the truncated mean of its factor x factor block. For example, 10,
        // 11, 12 and 13 average to 46 / 4 = 11.
        out.rgb[3 * (static_cast<std::size_t>(y) * out.width + x) + c] =
            static_cast<std::uint8_t>(sum / (factor * factor));
      }
  return out;
}

// Encodes and decodes again at a low JPEG quality: a recompressed near-copy.
inline std::vector<std::uint8_t> encode_jpeg(const RgbPicture& src, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr jerr{};
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer itself; it is copied into a vector and then released with
  // free.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = src.width;
  c.image_height = src.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // TRUE forces baseline quantisation tables at the requested quality.
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(src.rgb.data()) + static_cast<std::size_t>(c.next_scanline) * src.width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// Encodes at the given quality and decodes again from memory. The byte vector stays alive until
// the decompressor is destroyed, because the memory source reads it in place.
inline RgbPicture recompress(const RgbPicture& src, int quality) {
  std::vector<std::uint8_t> bytes = encode_jpeg(src, quality);
  jpeg_decompress_struct d{};
  jpeg_error_mgr jerr{};
  d.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  RgbPicture out = read_jpeg_rgb(d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Counts differing bits over only the first `bytes` bytes, so both vectors must be at least that
// long. For example, 0x0F against 0x03 XORs to 0x0C, which is 2 bits.
inline int hamming(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t bytes) {
  int d = 0;
  for (std::size_t i = 0; i < bytes; ++i) d += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d;
}

}  // namespace morvane::catalog::testing
