// PDQ hashing of one picture. All arithmetic is single precision, as the
// published hasher does it, so that hashes agree with other PDQ
// implementations to within a few bits.
#include "morvane/catalog/fingerprint/pdq.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace morvane::catalog {
namespace {

constexpr int kSide = kPdqBufferSide;
constexpr int kDctSide = 16;
constexpr int kJaroszPasses = 2;

// Window of the box filter that takes a line of old_len samples towards
// new_len samples: ceil(old_len / (2 new_len)).
int jarosz_window(int old_len, int new_len) { return (old_len + 2 * new_len - 1) / (2 * new_len); }

// A centred running mean of the given window over one line (stride apart),
// with windows that shrink at both ends instead of reading past them.
void box_1d(const float* in, float* out, int length, std::ptrdiff_t stride, int window) {
  const int half = (window + 2) / 2;
  const int lead = half - 1;
  const int grow = window - half + 1;
  const int full = length - window;
  const int tail = half - 1;
  std::ptrdiff_t li = 0, ri = 0, oi = 0;
  float sum = 0.0f;
  int count = 0;
  for (int i = 0; i < lead; ++i) {
    sum += in[ri];
    ++count;
    ri += stride;
  }
  for (int i = 0; i < grow; ++i) {
    sum += in[ri];
    ++count;
    out[oi] = sum / static_cast<float>(count);
    ri += stride;
    oi += stride;
  }
  for (int i = 0; i < full; ++i) {
    sum += in[ri];
    sum -= in[li];
    out[oi] = sum / static_cast<float>(count);
    li += stride;
    ri += stride;
    oi += stride;
  }
  for (int i = 0; i < tail; ++i) {
    sum -= in[li];
    --count;
    out[oi] = sum / static_cast<float>(count);
    li += stride;
    oi += stride;
  }
}

// box_1d down every column at once: the same sums and divisions for each
// column, in the same order, but walking the picture row by row instead of
// striding down one column at a time.
void box_columns(const float* in, float* out, int rows, int cols, int window, std::vector<float>& sums) {
  const int half = (window + 2) / 2;
  const int lead = half - 1;
  const int grow = window - half + 1;
  const int full = rows - window;
  const int tail = half - 1;
  const auto width = static_cast<std::size_t>(cols);
  sums.assign(width, 0.0f);
  float* sum = sums.data();
  const float* right = in;
  const float* left = in;
  float* o = out;
  int count = 0;
  for (int i = 0; i < lead; ++i, right += width) {
    for (std::size_t c = 0; c < width; ++c) sum[c] += right[c];
    ++count;
  }
  for (int i = 0; i < grow; ++i, right += width, o += width) {
    ++count;
    const float n = static_cast<float>(count);
    for (std::size_t c = 0; c < width; ++c) {
      sum[c] += right[c];
      o[c] = sum[c] / n;
    }
  }
  for (int i = 0; i < full; ++i, right += width, left += width, o += width) {
    const float n = static_cast<float>(count);
    for (std::size_t c = 0; c < width; ++c) {
      sum[c] += right[c];
      sum[c] -= left[c];
      o[c] = sum[c] / n;
    }
  }
  for (int i = 0; i < tail; ++i, left += width, o += width) {
    --count;
    const float n = static_cast<float>(count);
    for (std::size_t c = 0; c < width; ++c) {
      sum[c] -= left[c];
      o[c] = sum[c] / n;
    }
  }
}

void jarosz_filter(float* buf, float* tmp, int rows, int cols) {
  const int along_rows = jarosz_window(cols, kSide);
  const int along_cols = jarosz_window(rows, kSide);
  std::vector<float> sums;
  for (int pass = 0; pass < kJaroszPasses; ++pass) {
    for (int r = 0; r < rows; ++r) {
      const std::size_t base = static_cast<std::size_t>(r) * cols;
      box_1d(buf + base, tmp + base, cols, 1, along_rows);
    }
    box_columns(tmp, buf, rows, cols, along_cols, sums);
  }
}

// D has rows for the frequencies 1..16: the zero frequency carries only the
// mean brightness and is left out. Made once per process.
const std::array<float, kDctSide * kSide>& dct_matrix() {
  static const std::array<float, kDctSide * kSide> d = [] {
    std::array<float, kDctSide * kSide> m{};
    const float scale = std::sqrt(2.0f / kSide);
    for (int i = 0; i < kDctSide; ++i)
      for (int j = 0; j < kSide; ++j)
        m[i * kSide + j] =
            scale * static_cast<float>(std::cos((std::numbers::pi / 2.0 / kSide) * (i + 1) * (2 * j + 1)));
    return m;
  }();
  return d;
}

}  // namespace

std::string PdqHash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bits) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

PdqHash pdq_hash_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  const int cols = static_cast<int>(width);
  const int rows = static_cast<int>(height);
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (n == 0 || rgb.size() / 3 < n) return {};

  // A pivot's two planes (at most 1 MiB each) stay with the thread for its
  // next picture: memory used before costs no page faults. Larger pictures
  // get planes of their own. Every sample is written before it is read.
  constexpr std::size_t kKeptPlane = 512 * 512;
  thread_local std::vector<float> kept_luma, kept_filter;
  std::vector<float> own_luma, own_filter;
  std::vector<float>& luma_plane = n <= kKeptPlane ? kept_luma : own_luma;
  std::vector<float>& filter_plane = n <= kKeptPlane ? kept_filter : own_filter;
  luma_plane.resize(n);
  filter_plane.resize(n);
  float* const luma = luma_plane.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    luma[i] = 0.299f * r + 0.587f * g + 0.114f * b;
  }
  jarosz_filter(luma, filter_plane.data(), rows, cols);

  // Decimate: the sample nearest the centre of each of the 64 x 64 cells.
  std::array<float, kSide * kSide> a{};
  for (int i = 0; i < kSide; ++i) {
    const int si = static_cast<int>(((i + 0.5) * rows) / kSide);
    for (int j = 0; j < kSide; ++j) {
      const int sj = static_cast<int>(((j + 0.5) * cols) / kSide);
      a[i * kSide + j] = luma[static_cast<std::size_t>(si) * cols + sj];
    }
  }

  PdqHash out;
  float gradient = 0.0f;
  for (int i = 0; i + 1 < kSide; ++i)
    for (int j = 0; j < kSide; ++j) gradient += std::fabs(a[i * kSide + j] - a[(i + 1) * kSide + j]) / 255.0f;
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j + 1 < kSide; ++j) gradient += std::fabs(a[i * kSide + j] - a[i * kSide + j + 1]) / 255.0f;
  out.quality = std::min(1.0f, gradient / 90.0f);

  const std::array<float, kDctSide * kSide>& d = dct_matrix();

  // B = D A D^T in two steps: T = D A (16 x 64), then B = T D^T (16 x 16).
  std::array<float, kDctSide * kSide> t{};
  for (int i = 0; i < kDctSide; ++i)
    for (int j = 0; j < kSide; ++j) {
      float s = 0.0f;
      for (int k = 0; k < kSide; ++k) s += d[i * kSide + k] * a[k * kSide + j];
      t[i * kSide + j] = s;
    }
  std::array<float, kDctSide * kDctSide> b{};
  for (int i = 0; i < kDctSide; ++i)
    for (int j = 0; j < kDctSide; ++j) {
      float s = 0.0f;
      for (int k = 0; k < kSide; ++k) s += t[i * kSide + k] * d[j * kSide + k];
      b[i * kDctSide + j] = s;
    }

  // The lower median (rank 128 of 256): half the coefficients lie above it.
  std::array<float, kDctSide * kDctSide> sorted = b;
  std::nth_element(sorted.begin(), sorted.begin() + 127, sorted.end());
  const float median = sorted[127];
  for (int k = 0; k < kDctSide * kDctSide; ++k)
    if (b[k] > median) out.bits[31 - k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
  return out;
}

int pdq_hamming_distance(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  int d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d;
}

}  // namespace morvane::catalog
