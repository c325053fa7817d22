// The measuring sticks of similarity scoring, free of any rule set: bit
// agreement of hashes, descriptor cosines and their mappings to scores, the
// perceptual consensus of several hashes, rounding, labels and name stems.
// The catalogue's scoring and the desktop's ad-hoc scoring combine these
// differently, so nothing here decides a verdict and nothing reads the
// catalogue. Every function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::catalog {

// Per-algorithm similarities in percent, ordered by key (byte order).
using SimilarityEvidence = std::map<std::string, double>;

// Number of differing bits over the common length of the two strings.
std::size_t differing_bits(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// 100 × (1 − d / (8 × n)) for two strings of the same non-zero length n with
// d differing bits; every bit counts, padding bits of a last byte included.
// Strings of different or zero length are not comparable: 0.
double bit_similarity(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// bit_similarity when the two strings have the same non-zero length.
std::optional<double> comparable_bit_similarity(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// Sum of the element products over the shorter length, accumulated in single
// precision in index order. Descriptors are stored at unit length, so for two
// descriptors of one model this is their cosine.
float descriptor_dot(std::span<const float> x, std::span<const float> y);

// The photo descriptor mapping: 100 × x^1.5 with x = (cosine − 0.7) / 0.3
// clamped to [0, 1], computed in single precision.
double sscd_photo_score(float cosine);

// Length factor of a whole-video descriptor: ln(max(longer, 10) / 10) / ln 12
// clamped to [0, 1]; 0 when the length is unknown.
double video_length_factor(std::optional<double> longer_secs);

// Floor of the whole-video descriptor mapping: 0.5 for clips of 10 s or
// less, rising to 0.65 at 120 s (single precision).
float video_descriptor_floor(double length_factor);
inline constexpr float kVideoDescriptorCeiling = 0.98f;

// (cosine − floor) / (ceiling − floor) clamped to [0, 1], single precision.
float video_descriptor_term(float cosine, float floor);

// (agreement − 75) / 22 clamped to [0, 1].
double video_hash_term(double bit_agreement);

// The vote of one perceptual hash: 50 + 50 × (v − base) / (100 − base)
// clamped to [0, 100], base 70 for "zernike", 52 for "wavelet", 50 otherwise.
double consensus_vote(std::string_view algorithm, double similarity);

// min(100, (top + second) / 2 + 3 × min(high, 3)) over the votes of every
// entry, high counting votes of at least 75 (second = top for one entry).
// An empty map gives 0.
double perceptual_consensus(const SimilarityEvidence& evidence);

// Picture shapes agree: |ln(ra / rb)| < 0.03, or turned by 90 degrees
// |ln(ra × rb)| < 0.03. Sizes must be positive.
bool aspect_ratios_agree(std::int64_t width_a, std::int64_t height_a, std::int64_t width_b, std::int64_t height_b);

// The larger pixel area is at least 1.3 times the smaller (taken as ≥ 1).
bool areas_differ_as_resize(std::int64_t width_a, std::int64_t height_a, std::int64_t width_b, std::int64_t height_b);

// round(10 × x) / 10 with halves away from zero.
double round_one_decimal(double x);

// Keeps NaN as it is, unlike std::clamp's precondition.
double clamp_keep_nan(double x, double lo, double hi);

// "Near identical" (≥ 99), "Very similar" (≥ 95), "Similar" (≥ 90),
// "Possibly similar" below: for a rounded, not-exact percentage.
std::string_view similarity_label(double percent);

// The name up to (not including) its last ".", or the whole name.
std::string_view file_name_stem(std::string_view name);

// Stems equal after full Unicode lower-casing.
bool same_file_stem(std::string_view a, std::string_view b);

}  // namespace morvane::catalog
