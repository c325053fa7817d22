// The separable Triangle / Lanczos3 resampler and the area-average grid
// resampler. Weights are computed once per output column (or row) into flat
// arrays; the passes are plain multiply-add loops over packed rows with no
// allocation per pixel. The per-sample arithmetic (single precision, taps
// summed in increasing order) is what the stored fingerprints were made
// with; loop orders and vector lanes below change which samples are worked
// on together, never the order in which one sample's terms are added. The
// vector paths use SSE2 only (every x86-64 has it) and separate multiplies
// and adds, so every machine computes the same samples.
//
// 8-bit pictures take a path that keeps one float row of the first pass at
// a time (the second pass of an output row needs only its own first-pass
// row); the row resampler adds a ring of the last few source rows so that a
// decoder can feed it row by row, turned by the EXIF orientation on the way.
#include "morvane/catalog/media/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MORVANE_RESAMPLE_AVX2 1
#endif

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

// store_sample<std::uint8_t> without a library call: within 0..255 the
// fraction v - trunc(v) is exact, so this rounds halves away from zero just
// as std::round does.
inline std::uint8_t round_to_u8(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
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

// ---- 8-bit kernels.

// Float rows carry this many spare samples at their end, so that a
// four-lane load of a three-channel pixel may read one sample past it.
constexpr std::size_t kLanePad = 4;

// Wide vectors: the first pass over rows runs eight lanes at a time on
// processors with AVX2. Lanes are independent and each one still takes a
// separate single-precision multiply and add per term (FMA is not enabled
// for these functions), so the samples are the SSE2 path's, bit for bit.
std::atomic<bool>& wide_vectors_slot() {
#if defined(MORVANE_RESAMPLE_AVX2)
  static std::atomic<bool> slot{__builtin_cpu_supports("avx2") != 0};
#else
  static std::atomic<bool> slot{false};
#endif
  return slot;
}

bool wide_vectors() { return wide_vectors_slot().load(std::memory_order_relaxed); }

#if defined(MORVANE_RESAMPLE_AVX2)
// Eight 8-bit samples as floats (exact).
__attribute__((target("avx2"))) inline __m256 samples(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) void weigh_rows_avx2(const std::uint8_t* const* rows, const float* w,
                                                      std::uint32_t taps, std::size_t n, float* out) {
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < taps; ++k) {
      const std::uint8_t* p = rows[k] + x;
      const __m256 wk = _mm256_set1_ps(w[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(samples(p), wk));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(samples(p + 8), wk));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(samples(p + 16), wk));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(samples(p + 24), wk));
    }
    _mm256_storeu_ps(out + x, a0);
    _mm256_storeu_ps(out + x + 8, a1);
    _mm256_storeu_ps(out + x + 16, a2);
    _mm256_storeu_ps(out + x + 24, a3);
  }
  for (; x + 8 <= n; x += 8) {
    __m256 a = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < taps; ++k)
      a = _mm256_add_ps(a, _mm256_mul_ps(samples(rows[k] + x), _mm256_set1_ps(w[k])));
    _mm256_storeu_ps(out + x, a);
  }
  for (; x < n; ++x) {
    float a = 0.0f;
    for (std::uint32_t k = 0; k < taps; ++k) a += static_cast<float>(rows[k][x]) * w[k];
    out[x] = a;
  }
}

__attribute__((target("avx2"))) void weigh_rows_avx2(const float* const* rows, const float* w, std::uint32_t taps,
                                                      std::size_t n, float* out) {
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < taps; ++k) {
      const __m256 wk = _mm256_set1_ps(w[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(rows[k] + x), wk));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(rows[k] + x + 8), wk));
    }
    _mm256_storeu_ps(out + x, a0);
    _mm256_storeu_ps(out + x + 8, a1);
  }
  for (; x < n; ++x) {
    float a = 0.0f;
    for (std::uint32_t k = 0; k < taps; ++k) a += rows[k][x] * w[k];
    out[x] = a;
  }
}
#endif

// out[x] = the sum over k of rows[k][x] * w[k], added from 0.0f in
// increasing k: the first pass over n samples of 8-bit rows.
void weigh_rows(const std::uint8_t* const* rows, const float* w, std::uint32_t taps, std::size_t n, float* out) {
#if defined(MORVANE_RESAMPLE_AVX2)
  if (wide_vectors()) return weigh_rows_avx2(rows, w, taps, n, out);
#endif
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= n; x += 16) {
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < taps; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i lo = _mm_unpacklo_epi8(v, zero);
      const __m128i hi = _mm_unpackhi_epi8(v, zero);
      const __m128 wk = _mm_set1_ps(w[k]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), wk));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), wk));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), wk));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), wk));
    }
    _mm_storeu_ps(out + x, a0);
    _mm_storeu_ps(out + x + 4, a1);
    _mm_storeu_ps(out + x + 8, a2);
    _mm_storeu_ps(out + x + 12, a3);
  }
#endif
  for (; x < n; ++x) {
    float a = 0.0f;
    for (std::uint32_t k = 0; k < taps; ++k) a += static_cast<float>(rows[k][x]) * w[k];
    out[x] = a;
  }
}

// The same over float rows.
void weigh_rows(const float* const* rows, const float* w, std::uint32_t taps, std::size_t n, float* out) {
#if defined(MORVANE_RESAMPLE_AVX2)
  if (wide_vectors()) return weigh_rows_avx2(rows, w, taps, n, out);
#endif
  std::size_t x = 0;
#if defined(__SSE2__)
  for (; x + 8 <= n; x += 8) {
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < taps; ++k) {
      const __m128 wk = _mm_set1_ps(w[k]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(rows[k] + x), wk));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(rows[k] + x + 4), wk));
    }
    _mm_storeu_ps(out + x, a0);
    _mm_storeu_ps(out + x + 4, a1);
  }
#endif
  for (; x < n; ++x) {
    float a = 0.0f;
    for (std::uint32_t k = 0; k < taps; ++k) a += rows[k][x] * w[k];
    out[x] = a;
  }
}

// Second-pass sums along one float line of pixels (kLanePad spare samples
// at its end): out[o * C + c] = the sum over k of
// line[(first[o] + k) * C + c] * weight k, from 0.0f in increasing k.
template <unsigned C>
void weigh_pixels(const float* line, const Taps& t, std::uint32_t outputs, float* out) {
  for (std::uint32_t o = 0; o < outputs; ++o) {
    const float* ws = t.weights.data() + t.offset[o];
    const float* base = line + std::size_t{t.first[o]} * C;
    const std::uint32_t n = t.count[o];
#if defined(__SSE2__)
    if constexpr (C >= 3) {
      // One lane per channel; a three-channel pixel's fourth lane is spare.
      __m128 a = _mm_setzero_ps();
      for (std::uint32_t k = 0; k < n; ++k) a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(base + k * C), _mm_set1_ps(ws[k])));
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, a);
      for (unsigned c = 0; c < C; ++c) out[std::size_t{o} * C + c] = lanes[c];
      continue;
    }
#endif
    float a[C] = {};
    for (std::uint32_t k = 0; k < n; ++k)
      for (unsigned c = 0; c < C; ++c) a[c] += base[k * C + c] * ws[k];
    for (unsigned c = 0; c < C; ++c) out[std::size_t{o} * C + c] = a[c];
  }
}

#if defined(MORVANE_RESAMPLE_AVX2)
// weigh_pixels for three or four channels, two outputs at once: output o in
// the low four lanes and o + 1 in the high four, each lane adding its own
// terms from 0.0f in increasing k; taps one output has beyond the other's
// go on in its half alone.
template <unsigned C>
__attribute__((target("avx2"))) void weigh_pixel_pairs_avx2(const float* line, const Taps& t, std::uint32_t outputs,
                                                             float* out) {
  static_assert(C == 3 || C == 4);
  alignas(16) float lanes[4];
  // SSE stores only: no AVX instruction in this helper.
  auto put = [&](std::uint32_t o, __m128 sums) {
    if constexpr (C == 4) {
      _mm_storeu_ps(out + std::size_t{o} * 4, sums);
    } else {
      _mm_store_ps(lanes, sums);
      for (unsigned c = 0; c < 3; ++c) out[std::size_t{o} * 3 + c] = lanes[c];
    }
  };
  std::uint32_t o = 0;
  for (; o + 1 < outputs; o += 2) {
    const float* w0 = t.weights.data() + t.offset[o];
    const float* w1 = t.weights.data() + t.offset[o + 1];
    const float* b0 = line + std::size_t{t.first[o]} * C;
    const float* b1 = line + std::size_t{t.first[o + 1]} * C;
    const std::uint32_t n0 = t.count[o], n1 = t.count[o + 1];
    const std::uint32_t both = std::min(n0, n1);
    __m256 a = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < both; ++k) {
      const __m256 v = _mm256_loadu2_m128(b1 + k * C, b0 + k * C);
      const __m256 wk = _mm256_set_m128(_mm_set1_ps(w1[k]), _mm_set1_ps(w0[k]));
      a = _mm256_add_ps(a, _mm256_mul_ps(v, wk));
    }
    __m128 lo = _mm256_castps256_ps128(a), hi = _mm256_extractf128_ps(a, 1);
    for (std::uint32_t k = both; k < n0; ++k)
      lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(b0 + k * C), _mm_set1_ps(w0[k])));
    for (std::uint32_t k = both; k < n1; ++k)
      hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(b1 + k * C), _mm_set1_ps(w1[k])));
    put(o, lo);
    put(o + 1, hi);
  }
  if (o < outputs) {
    const float* w0 = t.weights.data() + t.offset[o];
    const float* b0 = line + std::size_t{t.first[o]} * C;
    __m128 a = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < t.count[o]; ++k)
      a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(b0 + k * C), _mm_set1_ps(w0[k])));
    put(o, a);
  }
}
#endif

void weigh_pixels(unsigned channels, const float* line, const Taps& t, std::uint32_t outputs, float* out) {
#if defined(MORVANE_RESAMPLE_AVX2)
  if (channels >= 3 && wide_vectors()) {
    if (channels == 3) return weigh_pixel_pairs_avx2<3>(line, t, outputs, out);
    return weigh_pixel_pairs_avx2<4>(line, t, outputs, out);
  }
#endif
  switch (channels) {
    case 1: return weigh_pixels<1>(line, t, outputs, out);
    case 2: return weigh_pixels<2>(line, t, outputs, out);
    case 3: return weigh_pixels<3>(line, t, outputs, out);
    default: return weigh_pixels<4>(line, t, outputs, out);
  }
}

// 8-bit samples as floats (exact).
void to_floats(const std::uint8_t* in, std::size_t n, float* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

// round_to_u8 of n samples; the vector path takes the same steps: clamp,
// truncate, add one when the exact fraction is at least a half.
void round_samples(const float* in, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  for (; i + 16 <= n; i += 16) {
    __m128i whole[4];
    for (int j = 0; j < 4; ++j) {
      const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i + 4 * j), low), high);
      const __m128i truncated = _mm_cvttps_epi32(v);
      const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(truncated));
      // The comparison's all-ones lanes are -1: subtracting them adds one.
      whole[j] = _mm_sub_epi32(truncated, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
    }
    const __m128i lo = _mm_packs_epi32(whole[0], whole[1]);
    const __m128i hi = _mm_packs_epi32(whole[2], whole[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) out[i] = round_to_u8(in[i]);
}

// The 8-bit resize: first pass into one float row, second pass of that row
// into the output row, row after row.
void resize_u8(const DecodedImage& src, DecodedImage& dst, unsigned channels, ResampleFilter filter) {
  const std::uint32_t w = src.width(), h = src.height();
  const std::uint32_t nw = dst.width(), nh = dst.height();
  const std::size_t in_row = std::size_t{w} * channels;
  const Taps vt = make_taps(h, nh, filter);
  const Taps ht = make_taps(w, nw, filter);
  std::vector<float> line(in_row + kLanePad, 0.0f);
  std::vector<float> sums(std::size_t{nw} * channels);
  std::vector<const std::uint8_t*> rows(*std::max_element(vt.count.begin(), vt.count.end()));
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    for (std::uint32_t k = 0; k < vt.count[oy]; ++k) rows[k] = src.row(vt.first[oy] + k);
    weigh_rows(rows.data(), vt.weights.data() + vt.offset[oy], vt.count[oy], in_row, line.data());
    weigh_pixels(channels, line.data(), ht, nw, sums.data());
    round_samples(sums.data(), sums.size(), dst.row(oy));
  }
}

}  // namespace

bool allow_wide_vector_resampling(bool allowed) {
  if (!allowed) {
    wide_vectors_slot().store(false);
    return true;
  }
#if defined(MORVANE_RESAMPLE_AVX2)
  if (__builtin_cpu_supports("avx2") != 0) {
    wide_vectors_slot().store(true);
    return true;
  }
#endif
  return false;
}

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
    case 1: resize_u8(source, out, c, filter); break;
    case 2: resize_typed<std::uint16_t>(source, out, c, filter); break;
    default: resize_typed<float>(source, out, c, filter); break;
  }
  return out;
}

// Copies count pixels of C bytes from in to out, stepping in_step and
// out_step pixels: mirrors rows and walks columns without a library call
// per pixel.
template <unsigned C>
void copy_pixels(const std::uint8_t* in, std::ptrdiff_t in_step, std::uint8_t* out, std::ptrdiff_t out_step,
                 std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i, in += in_step * C, out += out_step * C)
    for (unsigned c = 0; c < C; ++c) out[c] = in[c];
}

void copy_pixels(unsigned channels, const std::uint8_t* in, std::ptrdiff_t in_step, std::uint8_t* out,
                 std::ptrdiff_t out_step, std::uint32_t count) {
  switch (channels) {
    case 1: return copy_pixels<1>(in, in_step, out, out_step, count);
    case 2: return copy_pixels<2>(in, in_step, out, out_step, count);
    case 3: return copy_pixels<3>(in, in_step, out, out_step, count);
    default: return copy_pixels<4>(in, in_step, out, out_step, count);
  }
}

// ---- The row resampler.
//
// The upright picture U is W' x H'. Orientations 1-4 keep rows as rows: a
// stored row is a row of U (taken from the bottom for 3 and 4, mirrored for
// 2 and 3), so U's first pass runs over a ring of the last few rows and
// each output row is finished as soon as its last source row is in.
// Orientations 5-8 turn stored rows into columns of U (taken from the right
// for 6 and 7, mirrored for 7 and 8): U's first pass then runs along each
// stored row, giving one float column of the first pass per row, and the
// second pass runs over a ring of those columns, each output column finished
// as soon as its last column is in. Either way every sample is the sum
// resize_image forms, term for term.
struct RowResampler::State {
  std::uint32_t width = 0, height = 0;  // as stored
  unsigned channels = 1;
  bool transposed = false;  // orientations 5-8
  bool descending = false;  // stored rows arrive from U's far end
  bool mirrored = false;    // a stored row runs backwards in U
  bool copy_only = false;   // the target is U's own size
  ImageSize target;
  Taps ring_taps;   // over the ring's index: U rows, or U columns when transposed
  Taps along_taps;  // along one ring entry: U columns, or U rows when transposed
  DecodedImage out;
  std::uint32_t pushed = 0;
  std::int64_t next = 0;  // the next output the ring finishes
  std::uint32_t ring_size = 1;
  std::size_t entry = 0;  // samples in one ring entry
  std::vector<std::uint8_t> ring_bytes;
  std::vector<float> ring_floats;
  std::vector<float> line;  // one stored row as floats, or one first-pass row
  std::vector<float> sums;
  std::vector<std::uint8_t> rounded;
  std::vector<std::uint8_t> reversed;
  // Sized once, so that pushing a row never allocates.
  std::vector<const std::uint8_t*> row_ptrs;
  std::vector<const float*> col_ptrs;

  std::size_t ring_index(std::uint32_t i) const { return i % ring_size; }

  // The entries output o needs are all in: finish it.
  void finish_output(std::uint32_t o) {
    const float* ws = ring_taps.weights.data() + ring_taps.offset[o];
    const std::uint32_t n = ring_taps.count[o];
    if (!transposed) {
      for (std::uint32_t k = 0; k < n; ++k)
        row_ptrs[k] = ring_bytes.data() + ring_index(ring_taps.first[o] + k) * entry;
      weigh_rows(row_ptrs.data(), ws, n, entry, line.data());
      weigh_pixels(channels, line.data(), along_taps, target.width, sums.data());
      round_samples(sums.data(), sums.size(), out.row(o));
      return;
    }
    for (std::uint32_t k = 0; k < n; ++k)
      col_ptrs[k] = ring_floats.data() + ring_index(ring_taps.first[o] + k) * entry;
    weigh_rows(col_ptrs.data(), ws, n, entry, sums.data());
    round_samples(sums.data(), entry, rounded.data());
    // Column o of the output: sample (oy, c) sits at rounded[oy * C + c].
    copy_pixels(channels, rounded.data(), 1, out.row(0) + std::size_t{o} * channels, target.width, target.height);
  }

  // Entry i of the ring has arrived: finish every output it completes.
  void arrived(std::uint32_t i) {
    const auto outputs = static_cast<std::int64_t>(ring_taps.first.size());
    if (!descending) {
      while (next < outputs && ring_taps.first[next] + ring_taps.count[next] - 1 <= i) finish_output(next++);
    } else {
      while (next >= 0 && ring_taps.first[next] >= i) finish_output(next--);
    }
  }

  void push(const std::uint8_t* stored) {
    const std::uint32_t r = pushed++;
    const std::size_t row_samples = std::size_t{width} * channels;
    const std::uint8_t* row = stored;
    if (mirrored) {
      copy_pixels(channels, stored, 1, reversed.data() + std::size_t{width - 1} * channels, -1, width);
      row = reversed.data();
    }
    const std::uint32_t index = descending ? height - 1 - r : r;  // U row, or U column when transposed
    if (copy_only) {
      if (!transposed) {
        std::memcpy(out.row(index), row, row_samples);
      } else {
        copy_pixels(channels, row, 1, out.row(0) + std::size_t{index} * channels, out.width(), width);
      }
      return;
    }
    if (!transposed) {
      std::uint8_t* slot = ring_bytes.data() + ring_index(index) * entry;
      if (row != slot) std::memcpy(slot, row, row_samples);
    } else {
      to_floats(row, row_samples, line.data());
      weigh_pixels(channels, line.data(), along_taps, target.height,
                   ring_floats.data() + ring_index(index) * entry);
    }
    arrived(index);
  }
};

RowResampler::RowResampler(std::uint32_t width, std::uint32_t height, PixelFormat format, int orientation,
                           ImageSize target, ResampleFilter filter)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  const int o = orientation >= 2 && orientation <= 8 ? orientation : 1;
  s.width = width;
  s.height = height;
  s.channels = std::clamp(channel_count(format), 1u, 4u);
  s.transposed = o >= 5;
  s.descending = o == 3 || o == 4 || o == 6 || o == 7;
  s.mirrored = o == 2 || o == 3 || o == 7 || o == 8;
  s.target = target;
  s.out = DecodedImage::allocate(target.width, target.height, format);
  const std::uint32_t upright_w = s.transposed ? height : width;
  const std::uint32_t upright_h = s.transposed ? width : height;
  if (width == 0 || height == 0 || target.width == 0 || target.height == 0) {
    s.pushed = height;  // nothing to compute: the target stays zero
    return;
  }
  if (s.mirrored) s.reversed.resize(std::size_t{width} * s.channels);
  s.copy_only = target.width == upright_w && target.height == upright_h;
  if (s.copy_only) return;
  const Taps rows_of_u = make_taps(upright_h, target.height, filter);
  const Taps cols_of_u = make_taps(upright_w, target.width, filter);
  s.ring_taps = s.transposed ? cols_of_u : rows_of_u;
  s.along_taps = s.transposed ? rows_of_u : cols_of_u;
  s.ring_size = *std::max_element(s.ring_taps.count.begin(), s.ring_taps.count.end());
  s.next = s.descending ? static_cast<std::int64_t>(s.ring_taps.first.size()) - 1 : 0;
  if (!s.transposed) {
    s.entry = std::size_t{upright_w} * s.channels;
    s.row_ptrs.resize(s.ring_size);
    s.ring_bytes.resize(std::size_t{s.ring_size} * s.entry);
    s.line.assign(s.entry + kLanePad, 0.0f);
    s.sums.resize(std::size_t{target.width} * s.channels);
  } else {
    s.entry = std::size_t{target.height} * s.channels;
    s.col_ptrs.resize(s.ring_size);
    s.ring_floats.resize(std::size_t{s.ring_size} * s.entry);
    s.line.assign(std::size_t{width} * s.channels + kLanePad, 0.0f);
    s.sums.resize(s.entry);
    s.rounded.resize(s.entry);
  }
}

RowResampler::RowResampler(RowResampler&&) noexcept = default;
RowResampler& RowResampler::operator=(RowResampler&&) noexcept = default;
RowResampler::~RowResampler() = default;

void RowResampler::push_row(const std::uint8_t* row) {
  if (state_->pushed >= state_->height) return;
  state_->push(row);
}

std::uint8_t* RowResampler::next_row_slot() {
  State& s = *state_;
  if (s.pushed >= s.height || s.transposed || s.mirrored || s.copy_only || s.ring_bytes.empty()) return nullptr;
  const std::uint32_t index = s.descending ? s.height - 1 - s.pushed : s.pushed;
  return s.ring_bytes.data() + s.ring_index(index) * s.entry;
}

DecodedImage RowResampler::finish() {
  State& s = *state_;
  if (s.pushed < s.height) {
    const std::vector<std::uint8_t> zero(std::size_t{s.width} * s.channels, 0);
    while (s.pushed < s.height) s.push(zero.data());
  }
  return std::move(s.out);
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
