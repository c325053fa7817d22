// The separable Triangle / Lanczos3 resampler and the area-average grid
// resampler. Weights are computed once per output column (or row) into flat
// arrays; the passes are plain multiply-add loops over packed rows with no
// allocation per pixel. The per-sample arithmetic (single precision, taps
// summed in increasing order) is what the stored fingerprints were made
// with; loop orders below change memory order only, never the order in
// which one sample's terms are added.
#include "morvane/catalog/media/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace morvane::catalog {

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  const double r = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  auto side = [r](std::uint32_t v) {
    const double s = std::round(static_cast<double>(v) * r);
    return s < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(s);
  };
  return {side(width), side(height)};
}

namespace {

constexpr float kPi = 3.1415927f;

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

float sinc(float t) {
  const float a = t * kPi;
  return t == 0.0f ? 1.0f : std::sin(a) / a;
}

float lanczos3_kernel(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// Taps of every output position of one pass: output o reads inputs
// first[o] .. first[o] + count[o] - 1 with weights weights[offset[o] ..].
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size, ResampleFilter filter) {
  const float support = filter == ResampleFilter::Triangle ? 1.0f : 3.0f;
  float (*kernel)(float) = filter == ResampleFilter::Triangle ? triangle_kernel : lanczos3_kernel;
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float src_support = support * sratio;

  Taps t;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.offset.resize(out_size);
  t.weights.reserve(static_cast<std::size_t>(out_size) * (static_cast<std::size_t>(2 * src_support) + 2));
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    std::int64_t left = static_cast<std::int64_t>(std::floor(centre - src_support));
    left = std::clamp<std::int64_t>(left, 0, std::int64_t{in_size} - 1);
    std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + src_support));
    right = std::clamp<std::int64_t>(right, left + 1, std::int64_t{in_size});
    const float pos = centre - 0.5f;  // kernel's origin is a pixel's centre
    const std::size_t start = t.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = kernel((static_cast<float>(i) - pos) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // A zero sum cannot occur for these kernels; guard against dividing by it.
    if (sum != 0.0f) {
      for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] /= sum;
    }
    t.first[o] = static_cast<std::uint32_t>(left);
    t.count[o] = static_cast<std::uint32_t>(right - left);
    t.offset[o] = static_cast<std::uint32_t>(start);
  }
  return t;
}

template <class T>
inline T store_sample(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return std::clamp(v, 0.0f, 1.0f);
  } else {
    constexpr float kMax = std::is_same_v<T, std::uint8_t> ? 255.0f : 65535.0f;
    return static_cast<T>(std::round(std::clamp(v, 0.0f, kMax)));
  }
}

// Horizontal pass of one row: C channels known at compile time so the tap
// loop stays tight.
template <class T, unsigned C>
void horizontal_row(const float* trow, T* orow, const Taps& ht, std::uint32_t nw) {
  for (std::uint32_t ox = 0; ox < nw; ++ox) {
    const float* ws = ht.weights.data() + ht.offset[ox];
    const float* base = trow + std::size_t{ht.first[ox]} * C;
    const std::uint32_t n = ht.count[ox];
    float t[C] = {};
    for (std::uint32_t k = 0; k < n; ++k) {
      const float* p = base + std::size_t{k} * C;
      for (unsigned c = 0; c < C; ++c) t[c] += p[c] * ws[k];
    }
    for (unsigned c = 0; c < C; ++c) orow[std::size_t{ox} * C + c] = store_sample<T>(t[c]);
  }
}

template <class T>
void resize_typed(const DecodedImage& src, DecodedImage& dst, unsigned channels, ResampleFilter filter) {
  const std::uint32_t w = src.width(), h = src.height();
  const std::uint32_t nw = dst.width(), nh = dst.height();
  const std::size_t in_row = std::size_t{w} * channels;
  const auto* in = reinterpret_cast<const T*>(src.bytes().data());

  // Vertical pass: nh rows of w pixels, in float.
  const Taps vt = make_taps(h, nh, filter);
  std::vector<float> tmp(static_cast<std::size_t>(nh) * in_row);
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    float* acc = tmp.data() + oy * in_row;
    const float* ws = vt.weights.data() + vt.offset[oy];
    for (std::uint32_t k = 0; k < vt.count[oy]; ++k) {
      const T* row = in + (vt.first[oy] + k) * in_row;
      const float wk = ws[k];
      for (std::size_t x = 0; x < in_row; ++x) acc[x] += static_cast<float>(row[x]) * wk;
    }
  }

  // Horizontal pass into the source's sample type.
  const Taps ht = make_taps(w, nw, filter);
  auto* out = reinterpret_cast<T*>(dst.bytes().data());
  const std::size_t out_row = std::size_t{nw} * channels;
  for (std::uint32_t y = 0; y < nh; ++y) {
    const float* trow = tmp.data() + y * in_row;
    T* orow = out + y * out_row;
    switch (channels) {
      case 1: horizontal_row<T, 1>(trow, orow, ht, nw); break;
      case 2: horizontal_row<T, 2>(trow, orow, ht, nw); break;
      case 3: horizontal_row<T, 3>(trow, orow, ht, nw); break;
      default: horizontal_row<T, 4>(trow, orow, ht, nw); break;
    }
  }
}

}  // namespace

DecodedImage resize_image(const DecodedImage& source, std::uint32_t width, std::uint32_t height,
                          ResampleFilter filter) {
  DecodedImage out = DecodedImage::allocate(width, height, source.format());
  if (source.empty() || width == 0 || height == 0) return out;
  if (width == source.width() && height == source.height()) {
    std::memcpy(out.bytes().data(), source.bytes().data(), source.size_bytes());
    return out;
  }
  const unsigned c = channel_count(source.format());
  switch (bytes_per_channel(source.format())) {
    case 1: resize_typed<std::uint8_t>(source, out, c, filter); break;
    case 2: resize_typed<std::uint16_t>(source, out, c, filter); break;
    default: resize_typed<float>(source, out, c, filter); break;
  }
  return out;
}

namespace {

// Footprint weights of one area pass: target position j covers source
// samples first[j] .. first[j] + count[j] - 1.
struct AreaTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
  float scale = 1.0f;
};

AreaTaps make_area_taps(std::uint32_t in_size, std::uint32_t out_size) {
  AreaTaps t;
  t.scale = static_cast<float>(in_size) / static_cast<float>(out_size);
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.offset.resize(out_size);
  for (std::uint32_t j = 0; j < out_size; ++j) {
    const float a = static_cast<float>(j) * t.scale;
    const float b = static_cast<float>(j + 1) * t.scale;
    const auto k0 = static_cast<std::int64_t>(std::floor(a));
    const auto k1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(b)), in_size);
    t.offset[j] = static_cast<std::uint32_t>(t.weights.size());
    t.first[j] = static_cast<std::uint32_t>(std::max<std::int64_t>(k0, 0));
    t.count[j] = k1 > k0 ? static_cast<std::uint32_t>(k1 - k0) : 0;
    for (std::int64_t k = k0; k < k1; ++k) {
      const float kf = static_cast<float>(k);
      t.weights.push_back(std::min(b, kf + 1.0f) - std::max(a, kf));
    }
  }
  return t;
}

}  // namespace

std::vector<float> resample_area(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<float> out(static_cast<std::size_t>(target_width) * target_height, 0.0f);
  if (target_width == 0 || target_height == 0) return out;
  if (width == 0 || height == 0 || grey.size() < std::size_t{width} * height) return out;

  // Horizontal pass: target_width x height.
  const AreaTaps ht = make_area_taps(width, target_width);
  std::vector<float> mid(static_cast<std::size_t>(target_width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = grey.data() + std::size_t{y} * width;
    float* m = mid.data() + std::size_t{y} * target_width;
    for (std::uint32_t j = 0; j < target_width; ++j) {
      const float* ws = ht.weights.data() + ht.offset[j];
      const std::uint8_t* p = row + ht.first[j];
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < ht.count[j]; ++k) sum += static_cast<float>(p[k]) * ws[k];
      m[j] = sum / ht.scale;
    }
  }

  // Vertical pass over the intermediate columns, row by row for locality.
  const AreaTaps vt = make_area_taps(height, target_height);
  for (std::uint32_t i = 0; i < target_height; ++i) {
    float* o = out.data() + std::size_t{i} * target_width;
    const float* ws = vt.weights.data() + vt.offset[i];
    for (std::uint32_t k = 0; k < vt.count[i]; ++k) {
      const float* m = mid.data() + std::size_t{vt.first[i] + k} * target_width;
      const float wk = ws[k];
      for (std::uint32_t x = 0; x < target_width; ++x) o[x] += m[x] * wk;
    }
    for (std::uint32_t x = 0; x < target_width; ++x) o[x] /= vt.scale;
  }
  return out;
}

}  // namespace morvane::catalog
