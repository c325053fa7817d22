// Measuring sticks of similarity scoring. The bit comparisons work eight
// bytes at a time (XOR and population count); the descriptor dot product
// stays a plain single-precision sum in index order, because the thresholds
// of the scoring rules were set against exactly that arithmetic.
#include "morvane/catalog/similarity/similarity_signals.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "morvane/base/text/unicode_case.h"

namespace morvane::catalog {

// Only the common prefix of the two spans is compared, so bytes past the shorter length count for
// nothing. Whole 8-byte words are copied with memcpy, so alignment does not matter. Both words are
// loaded in the same byte order, so the XOR population count equals the per-byte count. Any tail
// shorter than a word is counted byte by byte. Example: {0xFF} against {0x0F} gives 4.
std::size_t differing_bits(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  std::size_t n = std::min(x.size(), y.size());
  std::size_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, x.data() + i, 8);
    std::memcpy(&b, y.data() + i, 8);
    bits += static_cast<std::size_t>(std::popcount(a ^ b));
  }
  for (; i < n; ++i) bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(x[i] ^ y[i])));
  return bits;
}

// Gives the percentage of agreeing bits. Empty or unequal-length inputs give 0. Example: two
// 32-byte hashes with 16 differing bits give 100 × (1 − 16/256) = 93.75.
double bit_similarity(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (x.empty() || x.size() != y.size()) return 0.0;
  double d = static_cast<double>(differing_bits(x, y));
  return 100.0 * (1.0 - d / (8.0 * static_cast<double>(x.size())));
}

// Returns nullopt where the inputs cannot be compared, so callers can tell that case apart from a
// real score of 0 %.
std::optional<double> comparable_bit_similarity(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (x.empty() || x.size() != y.size()) return std::nullopt;
  return bit_similarity(x, y);
}

// Elements beyond the shorter span are ignored, and empty input gives 0.
float descriptor_dot(std::span<const float> x, std::span<const float> y) {
  std::size_t n = std::min(x.size(), y.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// Cosine 0.7 or below maps to 0 and 1.0 maps to 100; the power of 1.5 holds down middling values.
// Example: 0.85 gives (0.15 / 0.3) = 0.5, then 0.5^1.5 ≈ 0.354, which is about 35.4. NaN passes
// through unchanged.
double sscd_photo_score(float cosine) {
  float x = static_cast<float>(clamp_keep_nan((cosine - 0.7f) / 0.3f, 0.0, 1.0));
  float mapped = std::pow(x, 1.5f);
  return static_cast<double>(mapped) * 100.0;
}

// Returns 0 without a length. The result grows logarithmically from 0 at 10 s or less to 1 at 120
// s and above. Example: 60 s gives log 6 / log 12 ≈ 0.72.
double video_length_factor(std::optional<double> longer_secs) {
  if (!longer_secs) return 0.0;
  double t = std::log(std::fmax(*longer_secs, 10.0) / 10.0) / std::log(12.0);
  return clamp_keep_nan(t, 0.0, 1.0);
}

// The result runs from 0.5 at factor 0 to about 0.65 at factor 1.
float video_descriptor_floor(double length_factor) {
  // 0.14999998 is 0.65 − 0.5 as single precision has it.
  return 0.5f + 0.14999998f * static_cast<float>(length_factor);
}

// Maps the cosine linearly so that the floor gives 0 and kVideoDescriptorCeiling gives 1. Values
// outside that range are clamped.
float video_descriptor_term(float cosine, float floor) {
  float s = (cosine - floor) / (kVideoDescriptorCeiling - floor);
  return static_cast<float>(clamp_keep_nan(s, 0.0, 1.0));
}

// 75 % agreement maps to 0 and 97 % to 1. Example: 86 % gives 0.5.
double video_hash_term(double bit_agreement) { return clamp_keep_nan((bit_agreement - 75.0) / 22.0, 0.0, 1.0); }

// Each algorithm's base similarity maps to a vote of 50, and 100 % similarity maps to 100.
// Example: wavelet at 76 gives 50 + 50 × 24/48 = 75.
double consensus_vote(std::string_view algorithm, double similarity) {
  double base = algorithm == "zernike" ? 70.0 : algorithm == "wavelet" ? 52.0 : 50.0;
  return clamp_keep_nan(50.0 + 50.0 * (similarity - base) / (100.0 - base), 0.0, 100.0);
}

// The result is the mean of the two highest votes plus 3 for each vote of at least 75, with that
// bonus capped at 9 and the total capped at 100. A single vote counts as both of the top two.
// Example: votes 90, 80 and 60 give 85 + 6 = 91.
double perceptual_consensus(const SimilarityEvidence& evidence) {
  if (evidence.empty()) return 0.0;
  std::vector<double> votes;
  votes.reserve(evidence.size());
  for (const auto& [key, value] : evidence) votes.push_back(consensus_vote(key, value));
  std::sort(votes.begin(), votes.end(), std::greater<>());
  double top = votes[0];
  double second = votes.size() > 1 ? votes[1] : votes[0];
  auto high = std::count_if(votes.begin(), votes.end(), [](double v) { return v >= 75.0; });
  return std::min(100.0, (top + second) / 2.0 + 3.0 * static_cast<double>(std::min<std::ptrdiff_t>(high, 3)));
}

// Any non-positive side gives false. The second test accepts swapped width and height: for
// 1920×1080 against 1080×1920, ra × rb = 1, so its log is 0.
bool aspect_ratios_agree(std::int64_t width_a, std::int64_t height_a, std::int64_t width_b, std::int64_t height_b) {
  if (width_a <= 0 || height_a <= 0 || width_b <= 0 || height_b <= 0) return false;
  double ra = static_cast<double>(width_a) / static_cast<double>(height_a);
  double rb = static_cast<double>(width_b) / static_cast<double>(height_b);
  return std::fabs(std::log(ra / rb)) < 0.03 || std::fabs(std::log(ra * rb)) < 0.03;
}

bool areas_differ_as_resize(std::int64_t width_a, std::int64_t height_a, std::int64_t width_b, std::int64_t height_b) {
  // Areas in double: two 64-bit sides can overflow an integer product.
  double area_a = static_cast<double>(width_a) * static_cast<double>(height_a);
  double area_b = static_cast<double>(width_b) * static_cast<double>(height_b);
  double larger = std::max(area_a, area_b);
  // A zero or negative area is treated as 1.
  double smaller = std::max(std::min(area_a, area_b), 1.0);
  // Example: 1000×1000 against 800×800 gives 1 000 000 ≥ 1.3 × 640 000, so the areas count as a
  // resize.
  return larger >= 1.3 * smaller;
}

// std::round sends halves away from zero: 93.75 becomes 937.5, then 938, then 93.8.
double round_one_decimal(double x) { return std::round(10.0 * x) / 10.0; }

// NaN fails both comparisons and comes back unchanged.
double clamp_keep_nan(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

std::string_view similarity_label(double percent) {
  if (percent >= 99.0) return "Near identical";
  if (percent >= 95.0) return "Very similar";
  if (percent >= 90.0) return "Similar";
  return "Possibly similar";
}

// Only the last dot counts: "a.tar.gz" gives "a.tar", a name without a dot comes back whole, and
// ".bashrc" gives an empty stem.
std::string_view file_name_stem(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The comparison ignores extensions and case, so "IMG.JPG" and "img.heic" count as the same stem.
bool same_file_stem(std::string_view a, std::string_view b) {
  return base::unicode_lower(file_name_stem(a)) == base::unicode_lower(file_name_stem(b));
}

}  // namespace morvane::catalog
