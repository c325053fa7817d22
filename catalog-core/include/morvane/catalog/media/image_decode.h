// The built-in still-image decoders (JPEG, PNG, GIF first frame, WebP, BMP,
// TIFF) behind one entry point each for bytes in memory and for files.
//
// Every decode checks the allocation limit (512 MiB of pixels) on the
// picture's full size before it allocates pixels. Decoders return the pixels
// as stored: the EXIF orientation the file states is reported, never
// applied (apply it with apply_orientation, orientation.h), except in a
// pivot decode (DecodeOptions::upright_within).
//
// Reduced decoding (DecodeOptions::cover_max_side) is for thumbnails and
// previews only: a JPEG is then decoded with the codec's DCT scaling at the
// smallest scale (1/8, 1/4, 1/2, 1) whose result still covers
// fit_within(full size, cover_max_side), so the caller resamples a smaller
// picture to the same target size. Pivots and fingerprints always decode at
// full size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/media/image_format.h"

namespace morvane::catalog {

enum class ImageCodec : std::uint8_t { Jpeg, Png, Gif, WebP, Bmp, Tiff };

// The built-in decoder an extension (without its dot) names, letter case
// ignored: jpg, jpeg, jpe, png, gif, webp, bmp, tif, tiff.
std::optional<ImageCodec> codec_for_extension(std::string_view extension);
// The built-in decoder for a recognised format (TIFF included).
std::optional<ImageCodec> codec_for_format(SniffedFormat format);

// Where a picture's bytes come from: bytes already in memory, or an open
// regular file that decoders read a piece at a time (pread from the file's
// start, never past the size given, the descriptor's own offset untouched),
// so a large file is never held whole. The descriptor stays the caller's.
class ImageInput {
 public:
  // Implicit: bytes in memory are an input as they are.
  ImageInput(std::span<const std::uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  static ImageInput file(int fd, std::uint64_t size) { return ImageInput(fd, size); }

  bool in_memory() const { return fd_ < 0; }
  // The bytes, for an input in memory (empty otherwise).
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t size() const { return size_; }
  // Copies up to `n` bytes from `offset` into `out`: the count copied, short
  // only at the end of the input, or -1 when the file cannot be read.
  std::int64_t read_at(std::uint64_t offset, void* out, std::size_t n) const;
  // The bytes from `offset` to `end` (at most the input's size) in a buffer
  // of their own; an Image error when they cannot be read or memory runs out.
  CatalogResult<std::vector<std::uint8_t>> read_range(std::uint64_t offset, std::uint64_t end) const;

 private:
  ImageInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::span<const std::uint8_t> bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct DecodeOptions {
  // 0: full size. Otherwise the longest side of the picture the caller will
  // make; a JPEG may then be decoded at a reduced scale that still covers it.
  std::uint32_t cover_max_side = 0;
  // 0: as stored. Otherwise the side of the pivot the caller will make: a
  // decoder may then hand back the picture already upright (orientation 1,
  // full size upright) and, when larger, shrunk to fit within this side
  // with the Triangle filter: sample for sample what make_upright and
  // resize_image to fit_within(upright size, side) give, from a full-scale
  // decode. A JPEG does so row by row as it decodes; other decoders ignore
  // it. Not used together with cover_max_side.
  std::uint32_t upright_within = 0;
};

struct DecodedPicture {
  DecodedImage image;
  // The picture's size at full scale: equal to the image's size unless the
  // decode was reduced. Output sizes are computed from these.
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  // The EXIF orientation the file states (1-8), 1 when it states none.
  std::uint8_t orientation = 1;
};

// Decodes bytes with the given decoder. Errors are Image errors.
CatalogResult<DecodedPicture> decode_with_codec(std::span<const std::uint8_t> bytes, ImageCodec codec,
                                                const DecodeOptions& options = {});
// The same for an input that may be an open file: the picture is decoded as
// its bytes are read (an animated WebP, whose decoder needs all of them, and
// the compressed stream of an RLE bitmap are read whole).
CatalogResult<DecodedPicture> decode_input_with_codec(const ImageInput& input, ImageCodec codec,
                                                      const DecodeOptions& options = {});

// Decodes bytes whose format is recognised from the bytes alone; content
// that no built-in decoder recognises is an Image error.
CatalogResult<DecodedPicture> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                 const DecodeOptions& options = {});

// Reads the file and decodes it: the format from its first bytes and,
// failing that, from its extension. A file that cannot be read (missing,
// not a regular file) is an Io error. The file is read as it is decoded,
// never whole (see decode_input_with_codec).
CatalogResult<DecodedPicture> decode_image_path(const std::filesystem::path& path,
                                                const DecodeOptions& options = {});

// The same for an input (bytes in memory or an open file): the format from
// its first bytes and, failing that, from `extension` (without its dot).
CatalogResult<DecodedPicture> decode_image_input(const ImageInput& input, std::string_view extension,
                                                 const DecodeOptions& options = {});

// The format its first bytes show (all of them for bytes in memory, the
// first 32 of a file, as sniff_image_format reads).
SniffedFormat sniff_input_format(const ImageInput& input);

// The input of an open file, checked to be a regular file within the size
// any picture we read can have. Io error when it is not a regular file,
// Image error when it is too large.
CatalogResult<ImageInput> image_input_of_file(int fd, const std::filesystem::path& shown);

// Decodes a file with the decoder its extension names (letter case ignored);
// the content is not examined to choose it and no orientation is applied.
// No extension, or one no decoder serves: Image error "unsupported image
// format". Used for the frame files FFmpeg writes.
CatalogResult<DecodedImage> open_image_file(const std::filesystem::path& path);

// Applies the picture's orientation to its pixels and its full size (values
// 5-8 swap them), leaving orientation 1: the upright picture a thumbnail or
// pivot is made from. The pixels are turned in their own buffer (see
// apply_orientation). Throws std::bad_alloc only when memory runs out.
DecodedPicture make_upright(DecodedPicture picture);

// Reads a whole regular file (opened without following a final symbolic
// link, never blocking on a FIFO). Io error on failure.
CatalogResult<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path);

}  // namespace morvane::catalog
