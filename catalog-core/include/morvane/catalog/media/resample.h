// The resamplers the catalogue computes fingerprints, descriptors and
// thumbnails with. Their arithmetic is part of the stored fingerprints'
// meaning, so it is fixed here and must not drift:
//
// resize_image (Triangle, Lanczos3): separable. A vertical pass into a
// 32-bit float buffer, then a horizontal pass into the source's layout. For
// each output sample: ratio = source / target, sratio = max(ratio, 1),
// support = kernel support x sratio, centre = (out + 0.5) x ratio; input
// samples floor(centre - support) .. ceil(centre + support) (clamped to the
// image, at least one) weigh kernel((i - (centre - 0.5)) / sratio), weights
// normalised to sum 1, all in single precision, summed in increasing i.
// The result is clamped to the sample range (0..255, 0..65535, 0..1 for
// floats) and rounded half away from zero. Triangle: 1 - |x| on |x| < 1.
// Lanczos3: sinc(x) sinc(x / 3) on |x| < 3, pi as the float 3.1415927.
// A source with a zero side gives a zero-filled target; the same size gives
// a copy.
//
// resample_area: area averaging of a grey image into unrounded floats (see
// the function).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

enum class ResampleFilter : std::uint8_t { Triangle, Lanczos3 };

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size that fits width x height within max_side x max_side keeping the
// aspect ratio: unchanged when both sides are at most max_side (never
// enlarged); otherwise r = min(max_side / width, max_side / height) in double
// precision and each side round(side x r), halves away from zero, at least 1.
// 385 x 200 in 384 gives 384 x 199; 1 x 10000 in 384 gives 1 x 384.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// Resizes to exactly width x height in the source's pixel layout. Callers
// choose targets of bounded size; running out of memory throws std::bad_alloc.
DecodedImage resize_image(const DecodedImage& source, std::uint32_t width, std::uint32_t height,
                          ResampleFilter filter);

// The same resize for a picture that arrives row by row (a decoder's
// output), turned by its EXIF orientation on the way: push the rows as
// stored, top first, and finish() gives, sample for sample,
// resize_image(apply_orientation(picture, orientation), target, filter)
// without the full-size picture or its turned copy ever being held. Only a
// few source rows and the float rows of the first pass are kept. 8-bit
// samples, 1 to 4 per pixel; the target is the upright picture's size.
class RowResampler {
 public:
  // Throws std::bad_alloc when memory runs out.
  RowResampler(std::uint32_t width, std::uint32_t height, PixelFormat format, int orientation, ImageSize target,
               ResampleFilter filter);
  RowResampler(RowResampler&&) noexcept;
  RowResampler& operator=(RowResampler&&) noexcept;
  ~RowResampler();

  // One stored row of width x channels bytes. Rows past the height are ignored.
  void push_row(const std::uint8_t* row);
  // Where the next stored row may be written in place, sparing push_row a
  // copy: push that pointer once the row is there. Null when rows cannot be
  // taken in place (mirrored or turned pictures, every row pushed).
  std::uint8_t* next_row_slot();
  // The resized upright picture, once every row has been pushed (rows never
  // pushed count as zero samples). Throws std::bad_alloc when memory runs out.
  DecodedImage finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 8-bit passes run in the widest vector steps the processor offers
// (AVX2 on x86-64 when present, else SSE2); every width gives the same
// samples. Passing false keeps them to the narrow steps, true goes back to
// the widest; the result says whether the request could be met. For
// comparing the paths in tests and benchmarks.
bool allow_wide_vector_resampling(bool allowed);

// Area-average resampling of a grey image (width x height bytes, row-major)
// to target_width x target_height single-precision samples on the 0..255
// scale, row-major, not rounded. All arithmetic in single precision: a
// horizontal pass over every source row (s = width / target_width; column j
// covers a = j s .. b = (j + 1) s; sum over k = floor(a) .. min(ceil(b),
// width) - 1 of p[k] (min(b, k + 1) - max(a, k)), in increasing k, divided
// by s; an empty range gives 0), then the same rule down every column of the
// intermediate rows. Enlarging follows the same rule.
std::vector<float> resample_area(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height);

}  // namespace morvane::catalog
