// Video rules of similarity scoring: lengths must agree within 3 % (at least
// one second); the whole-video descriptor is mapped between a floor that
// rises with the clip's length and a ceiling of 0.98, the whole-video DINO
// hash between 75 % and 97 % bit agreement, and the two terms combine as
// independent evidence: 1 − (1 − S)(1 − D).
#include <cmath>

#include <fmt/format.h>

#include "similarity/similarity_rules.h"

namespace morvane::catalog::detail {

std::optional<SimilarityVerdict> score_video_pair(const MatchCandidate& a, const MatchCandidate& b) {
  SimilarityVerdict v;
  std::optional<double> longer;
  if (a.duration_secs && b.duration_secs) {
    longer = std::fmax(*a.duration_secs, *b.duration_secs);
    double tolerance = std::fmax(0.03 * *longer, 1.0);
    if (std::fabs(*a.duration_secs - *b.duration_secs) > tolerance) return std::nullopt;
    v.reasons.emplace_back("same duration");
  }

  const auto& sa = a.fingerprints.sscd;
  const auto& sb = b.fingerprints.sscd;
  std::optional<float> cosine;
  float floor = 0.0f;
  float descriptor_term = 0.0f;
  if (sa && sb && !sa->empty() && sa->size() == sb->size()) {
    cosine = descriptor_dot(*sa, *sb);
    floor = video_descriptor_floor(video_length_factor(longer));
    descriptor_term = video_descriptor_term(*cosine, floor);
  }

  std::optional<double> agreement;
  double hash_term = 0.0;
  if (a.fingerprints.dinohash && b.fingerprints.dinohash) {
    agreement = comparable_bit_similarity(*a.fingerprints.dinohash, *b.fingerprints.dinohash);
    if (agreement) hash_term = video_hash_term(*agreement);
  }
  if (!cosine && !agreement) return std::nullopt;

  double combined = 1.0 - (1.0 - static_cast<double>(descriptor_term)) * (1.0 - hash_term);
  double score = 100.0 * combined;

  if (cosine) {
    v.evidence["vsscd"] = round_one_decimal(static_cast<double>(100.0f * std::fmax(*cosine, 0.0f)));
    v.score_explanation.push_back(fmt::format(
        "Whole-video SSCD cosine {:.1f}% maps to {:.1f}% (floor {:.0f}%, ceiling {:.0f}%)",
        static_cast<double>(*cosine) * 100.0, static_cast<double>(descriptor_term) * 100.0,
        static_cast<double>(floor) * 100.0, static_cast<double>(kVideoDescriptorCeiling) * 100.0));
  }
  if (agreement) {
    v.evidence["vdino"] = round_one_decimal(*agreement);
    v.score_explanation.push_back(fmt::format("Whole-video DINO hash agrees on {:.1f}% of bits, which maps to {:.1f}%",
                                              *agreement, hash_term * 100.0));
  }
  v.score_explanation.emplace_back("The two scores combine as 1 \u2212 (1 \u2212 SSCD)(1 \u2212 DINO)");

  add_metadata_reasons(a, b, v.reasons);
  v.percent = round_one_decimal(clamp_keep_nan(score, 0.0, 99.9));
  v.label = similarity_label(v.percent);
  v.stage = "video";
  return v;
}

}  // namespace morvane::catalog::detail
