// The perceptual fingerprints of one picture. p_hash, d_hash, wavelet and
// zernike work on one shared grey image (wavelet and zernike on one shared
// 64 x 64 grid of it); pdq reads the RGB picture itself. Transform bases are
// made once per process.
// Every number is single precision except inside the Zernike moments, so that
// values agree bit for bit across machines for the same pixels.
#include "morvane/catalog/fingerprint/perceptual_hash.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "morvane/catalog/fingerprint/pdq.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/fingerprint/zernike.h"

namespace morvane::catalog {
namespace {

constexpr std::uint32_t kMinSide = 8;

// The 8 x 32 DCT basis of p_hash, made once.
struct PhashBasis {
  float c[8][32];
  PhashBasis() {
    const float pi = std::numbers::pi_v<float>;
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 32; ++x)
        c[u][x] = std::cos(static_cast<float>(u) * (static_cast<float>(2 * x + 1) * pi) * (1.0f / 64.0f));
  }
};

std::vector<std::uint8_t> p_hash(std::span<const std::uint8_t> grey, std::uint32_t w, std::uint32_t h) {
  const std::vector<float> p = resample_area(grey, w, h, 32, 32);
  static const PhashBasis basis;
  const auto& c = basis.c;
  float t[32][8];
  for (int r = 0; r < 32; ++r)
    for (int u = 0; u < 8; ++u) {
      float s = 0.0f;
      for (int x = 0; x < 32; ++x) s += p[r * 32 + x] * c[u][x];
      t[r][u] = s;
    }
  std::vector<float> d(64);
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      float s = 0.0f;
      for (int r = 0; r < 32; ++r) s += c[v][r] * t[r][u];
      d[v * 8 + u] = s;
    }
  // The zero-frequency term is hashed but kept out of the median.
  std::vector<float> sorted(d.begin() + 1, d.end());
  std::sort(sorted.begin(), sorted.end());
  return threshold_bits(std::span<const float>(d), sorted[31]);
}

std::vector<std::uint8_t> d_hash(std::span<const std::uint8_t> grey, std::uint32_t w, std::uint32_t h) {
  const std::vector<float> p = resample_area(grey, w, h, 9, 8);
  std::vector<std::uint8_t> out(8, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (std::round(p[y * 9 + x]) > std::round(p[y * 9 + x + 1]))
        out[y] |= static_cast<std::uint8_t>(0x80u >> x);
  return out;
}

// Halves one line with the 1-4-6-4-1 low-pass kernel, mirrored at the ends.
void reduce_line(const float* in, std::ptrdiff_t in_stride, int n, float* out, std::ptrdiff_t out_stride) {
  auto at = [&](int i) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * n - 2 - i;
    i = std::clamp(i, 0, n - 1);
    return in[i * in_stride];
  };
  for (int k = 0; k < n / 2; ++k)
    out[k * out_stride] = 0.0625f * at(2 * k - 2) + 0.25f * at(2 * k - 1) + 0.375f * at(2 * k) +
                          0.25f * at(2 * k + 1) + 0.0625f * at(2 * k + 2);
}

// grid: the 64 x 64 area average of the grey picture.
std::vector<std::uint8_t> wavelet(std::vector<float> a) {
  for (int n = 64; n > 8; n /= 2) {
    const int half = n / 2;
    std::vector<float> rows(static_cast<std::size_t>(n) * half);  // n rows, half wide
    for (int r = 0; r < n; ++r) reduce_line(a.data() + r * n, 1, n, rows.data() + r * half, 1);
    std::vector<float> next(static_cast<std::size_t>(half) * half);
    for (int c = 0; c < half; ++c) reduce_line(rows.data() + c, half, n, next.data() + c, half);
    a = std::move(next);
  }
  std::vector<float> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  return threshold_bits(std::span<const float>(a), sorted[32]);
}

}  // namespace

std::vector<std::uint8_t> grey_from_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                         std::uint32_t height) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> grey(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    const float y = (0.587f * g + 0.299f * r) + 0.114f * b;
    grey[i] = static_cast<std::uint8_t>(std::clamp(std::round(y), 0.0f, 255.0f));
  }
  return grey;
}

std::optional<std::vector<std::uint8_t>> pdq_field(const std::array<std::uint8_t, 32>& hash, float quality) {
  const float percent = 100.0f * quality;
  if (percent < kMinPdqQualityPercent) return std::nullopt;
  std::vector<std::uint8_t> out(hash.begin(), hash.end());
  out.push_back(static_cast<std::uint8_t>(std::clamp(std::round(percent), 0.0f, 100.0f)));
  return out;
}

PerceptualHashes compute_perceptual_hashes(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height) {
  PerceptualHashes out;
  if (width < kMinSide || height < kMinSide) return out;
  if (rgb.size() / 3 / width < height) return out;  // a short buffer is no picture
  const std::vector<std::uint8_t> grey = grey_from_rgb8(rgb, width, height);
  const PdqHash pdq = pdq_hash_rgb8(rgb, width, height);
  out.pdq = pdq_field(pdq.bits, pdq.quality);
  out.p_hash = p_hash(grey, width, height);
  out.d_hash = d_hash(grey, width, height);
  // wavelet and zernike start from the same 64 x 64 grid.
  static_assert(kZernikeGridSide == 64);
  std::vector<float> grid = resample_area(grey, width, height, kZernikeGridSide, kZernikeGridSide);
  out.zernike = zernike_signature(grid);
  out.wavelet = wavelet(std::move(grid));
  return out;
}

PerceptualHashes compute_perceptual_hashes(const DecodedImage& picture) {
  if (picture.format() == PixelFormat::Rgb8)
    return compute_perceptual_hashes(picture.bytes(), picture.width(), picture.height());
  const DecodedImage rgb = to_rgb8(picture);
  return compute_perceptual_hashes(rgb.bytes(), rgb.width(), rgb.height());
}

}  // namespace morvane::catalog
